/// @file
/// Export macro of the host layer and the small types every host header uses.
#pragma once

#include <cstdint>

/// Marks what the host library exports; everything else in it is hidden.
#define QEL_HOST_API __attribute__((visibility("default")))

/// HRESULT-style results: negative means failure, so callers test the sign.
using HRESULT = std::int32_t;
/// Success.
inline constexpr HRESULT S_OK = 0;
/// Success, with nothing done (what was asked for was so already).
inline constexpr HRESULT S_FALSE = 1;
/// Failure.
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005U);

/// A class identifier, as the object model hands them out.
struct GUID {
  std::uint32_t Data1;    ///< The first 8 hexadecimal digits.
  std::uint16_t Data2;    ///< The next 4.
  std::uint16_t Data3;    ///< The next 4.
  std::uint8_t Data4[8];  ///< The last 16, two per byte.
};

/// Whether two class identifiers are the same. Any thread.
/// @param a One identifier.
/// @param b The other.
/// @return True when every part is equal.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
