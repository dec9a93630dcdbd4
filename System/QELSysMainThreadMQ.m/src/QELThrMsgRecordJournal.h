// The thread-message state journal's internal operations, used by its
// record command.
#pragma once

#include <cstdint>
#include <cstdio>

#include "QELHostExport.h"
#include "QELThrMessage.h"

// What every error report of the thread-message journal starts with.
inline constexpr char kThrMsgRecordError[] = "ThrMsgRecord error : ";

int IsThrMsgRecordActive();
HRESULT WriteThrState(const char* queueName, QELThrMessage** messages, std::int32_t count);
HRESULT WriteThrMessage(const char* className, const char* loadName, const unsigned char* content,
                        std::uint32_t size, unsigned short version);
HRESULT ReadThrState(char* queueName, QELThrMessage*** messages, std::int32_t* count);
HRESULT ReadThrMessage(char* className, char* loadName, unsigned char** content, std::int32_t* size,
                       unsigned short* version);

// The readers on a given stream, exactly as the journal's own, for tools
// that read a journal file directly.
HRESULT ReadThrStateFrom(std::FILE* in, char* queueName, QELThrMessage*** messages,
                         std::int32_t* count);
HRESULT ReadThrMessageFrom(std::FILE* in, char* className, char* loadName, unsigned char** content,
                           std::int32_t* size, unsigned short* version);
