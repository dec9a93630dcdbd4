// `mtmq trace plot`: a trace drawn as one SVG picture, written by hand.
#include "trace_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "session.h"

namespace {

// The picture's frame: three charts one above the other, each with its
// title above, its axis below and its legend at its right.
constexpr double kWidth = 960;
// Of the 960 units across, these leave 240 at the right of the plot, where the legends begin at 80
// + 640 + 12 = 732.
constexpr double kLeft = 80, kPlotWidth = 640;
// The plot takes 50 to 250 of a chart's 300 units. The 50 left below must hold the tick labels, 18
// under the frame, and the axis caption, 36 under it.
constexpr double kChartHeight = 300, kTop = 50, kPlotHeight = 200;
// Points across a chart over time: each is the slice of time under it.
constexpr int kTimeSlices = 320;
// The latency histogram's bars in each power of ten.
constexpr int kBarsPerDecade = 10;

// Taken in turn by a series' place in its chart, so a ninth series has the first one's colour
// again.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};

// Escapes text for both element content and attribute values. The single quote passes through as
// it is, so an attribute filled from here has to be in double quotes.
std::string Xml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// One line of a chart: its points from 0..1 across and 0..1 up.
struct Series {
  // This goes into the polyline's `data-name` attribute, while `legend` is the text shown beside
  // the chart.
  std::string name;
  std::string legend;
  std::vector<std::pair<double, double>> points;
};

// A chart `index` from the top: its frame, its ticks below (each a place
// 0..1 across and its label) and at the left (the highest value's label),
// and a polyline of class `kind` per series.
std::string Chart(int index, const std::string& title, const char* kind,
                  const std::vector<std::pair<double, std::string>>& ticks, const std::string& top,
                  const std::string& across, const std::vector<Series>& series,
                  const std::string& none) {
  // The top edge of the plot itself, not of the chart: 50, 350 and 650 for indexes 0, 1 and 2.
  // Every height below is reckoned from it.
  const double y0 = index * kChartHeight + kTop;
  const auto x = [](double at) { return Number(kLeft + at * kPlotWidth); };
  // SVG's y grows downward, so the height is flipped: 0 gives the frame's bottom edge, y0 + 200,
  // and 1 gives its top, y0.
  const auto y = [&](double at) { return Number(y0 + (1 - at) * kPlotHeight); };
  std::string svg = "<g class=\"chart\">\n<text x=\"" + x(0) + "\" y=\"" + Number(y0 - 16) +
                    "\" font-size=\"15\" font-weight=\"bold\">" + Xml(title) + "</text>\n";
  svg += "<rect x=\"" + x(0) + "\" y=\"" + y(1) + "\" width=\"" + Number(kPlotWidth) +
         "\" height=\"" + Number(kPlotHeight) + "\" fill=\"none\" stroke=\"#888\"/>\n";
  for (const auto& [at, label] : ticks)
    svg += "<line x1=\"" + x(at) + "\" y1=\"" + y(0) + "\" x2=\"" + x(at) + "\" y2=\"" +
           Number(y0 + kPlotHeight + 5) + "\" stroke=\"#888\"/>\n<text x=\"" + x(at) + "\" y=\"" +
           Number(y0 + kPlotHeight + 18) + "\" font-size=\"11\" text-anchor=\"middle\">" +
           Xml(label) + "</text>\n";
  svg += "<text x=\"" + x(0.5) + "\" y=\"" + Number(y0 + kPlotHeight + 36) +
         "\" font-size=\"12\" text-anchor=\"middle\">" + Xml(across) + "</text>\n";
  svg += "<text x=\"" + Number(kLeft - 6) + "\" y=\"" + y(1) +
         "\" font-size=\"11\" text-anchor=\"end\" dominant-baseline=\"middle\">" + Xml(top) +
         "</text>\n<text x=\"" + Number(kLeft - 6) + "\" y=\"" + y(0) +
         "\" font-size=\"11\" text-anchor=\"end\">0</text>\n";
  // Without a series the frame, ticks and labels are still drawn, and `none` stands in the middle
  // to say why the plot is blank.
  if (series.empty())
    svg += "<text x=\"" + x(0.5) + "\" y=\"" + y(0.5) +
           "\" font-size=\"13\" text-anchor=\"middle\" fill=\"#888\">" + Xml(none) + "</text>\n";
  for (std::size_t i = 0; i < series.size(); ++i) {
    const char* colour = kColours[i % std::size(kColours)];
    svg += "<polyline class=\"" + std::string(kind) + "\" data-name=\"" + Xml(series[i].name) +
           "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\" points=\"";
    // The points are joined in the order given and are not clipped to the frame, so callers have
    // to keep both coordinates within 0..1.
    for (const auto& [px, py] : series[i].points) svg += x(px) + "," + y(py) + " ";
    svg += "\"/>\n<text x=\"" + Number(kLeft + kPlotWidth + 12) + "\" y=\"" +
           Number(y0 + 12 + 18 * static_cast<double>(i)) + "\" font-size=\"12\" fill=\"" + colour +
           "\">" + Xml(series[i].legend) + "</text>\n";
  }
  return svg + "</g>\n";
}

// The span of the trace's events in time, in nanoseconds.
struct Span {
  // `end` has to stay above `begin`, since `At` divides by their difference. These defaults hold
  // that for a trace without timed events.
  std::int64_t begin = 0, end = 1;
  // A time's place across the chart, 0..1.
  double At(std::int64_t ns) const {
    return static_cast<double>(ns - begin) / static_cast<double>(end - begin);
  }
  // The span's very end has place 1, which would be slice 320; the clamp puts it in the last one,
  // 319.
  std::int64_t Slice(std::int64_t ns) const {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(At(ns) * kTimeSlices), 0,
                                    kTimeSlices - 1);
  }
  // Multiplying before dividing makes slice `kTimeSlices` begin exactly at `end`, so `SliceStart(s
  // + 1)` also bounds the last slice. Starts are cut to whole nanoseconds: in a span of 0..1000,
  // slice 1 starts at 3, not 3.125.
  std::int64_t SliceStart(std::int64_t slice) const {
    return begin + (end - begin) * slice / kTimeSlices;
  }
};

Span SpanOf(const Trace& trace) {
  // Begins inside out, so the first timed event sets both ends, and a span still inside out after
  // the loop means there was none.
  Span span{INT64_MAX, INT64_MIN};
  for (const TraceEvent& e : trace.events) {
    if (e.ts < 0) continue;
    span.begin = std::min(span.begin, e.ts);
    // An event without a duration has `dur` -1, which counts as 0 here so that it does not pull
    // the end back.
    span.end = std::max(span.end, e.ts + std::max<std::int64_t>(e.dur, 0));
  }
  if (span.begin > span.end) return {};
  // Events all at one instant would give a span of no width, and `At` would divide by zero.
  span.end = std::max(span.end, span.begin + 1);
  return span;
}

// Ticks of a time axis: five, labelled with the time since the trace began.
std::vector<std::pair<double, std::string>> TimeTicks(const Span& span) {
  std::vector<std::pair<double, std::string>> ticks;
  for (int i = 0; i <= 4; ++i)
    ticks.emplace_back(i / 4.0,
                       i == 0 ? std::string("0") : Duration((span.end - span.begin) * i / 4));
  return ticks;
}

// Draws a histogram on a logarithmic axis. It takes two passes: the first sorts each path's flows
// into bars and finds the tallest bar of all, the second turns bars into points, which cannot be
// scaled before that is known.
std::string LatencyChart(const Trace& trace) {
  const auto paths = FlowLatencies(trace);
  // Powers of ten from below the fastest flow to above the slowest.
  int low = 9, high = 0;
  // The latencies come sorted, and a path is listed only once it has one, so `front` and `back`
  // exist and are its fastest and slowest. The 1 added to the slowest puts an exact power of ten
  // inside the axis: 1000 ns gives a `high` of 4, not 3.
  for (const auto& [name, latencies] : paths) {
    const auto decade = [](std::int64_t ns) {
      return std::log10(std::max(1.0, static_cast<double>(ns)));
    };
    low = std::min(low, static_cast<int>(std::floor(decade(latencies.front()))));
    high = std::max(high, static_cast<int>(std::ceil(decade(latencies.back() + 1))));
  }
  // With no flows `low` is still 9 and `high` 0; this makes the axis one decade wide, so the
  // divisions by `high - low` hold.
  high = std::max(high, low + 1);
  const int bars = (high - low) * kBarsPerDecade;
  std::vector<Series> series;
  std::vector<std::vector<double>> shares;
  double tallest = 0;
  for (const auto& [name, latencies] : paths) {
    std::vector<double> share(static_cast<std::size_t>(bars), 0);
    for (const std::int64_t ns : latencies) {
      // With `low` 3 and `high` 6 there are 30 bars. A flow of 30000 ns has logarithm 4.477, so
      // its place is 1.477 / 3 = 0.492 and its bar 14.
      const double at = (std::log10(std::max(1.0, static_cast<double>(ns))) - low) / (high - low);
      double& bar =
          share[static_cast<std::size_t>(std::clamp(static_cast<int>(at * bars), 0, bars - 1))];
      // Each flow adds its percentage of its own path, so a path's bars sum to 100 and paths with
      // very different counts can be compared.
      bar += 100.0 / static_cast<double>(latencies.size());
      tallest = std::max(tallest, bar);
    }
    series.push_back(
        {name, name + " (" + Count(static_cast<long>(latencies.size())) + " flows)", {}});
    shares.push_back(std::move(share));
  }
  // Each bar as a step: up its left side, along its top.
  for (std::size_t s = 0; s < series.size(); ++s) {
    auto& points = series[s].points;
    points.emplace_back(0, 0);
    for (int b = 0; b < bars; ++b) {
      // `tallest` is above 0 here, because a series exists only for a path with at least one flow.
      // All paths share this scale.
      const double up = shares[s][static_cast<std::size_t>(b)] / tallest;
      points.emplace_back(static_cast<double>(b) / bars, up);
      points.emplace_back(static_cast<double>(b + 1) / bars, up);
    }
    points.emplace_back(1, 0);
  }
  std::vector<std::pair<double, std::string>> ticks;
  for (int decade = low; decade <= high; ++decade)
    ticks.emplace_back(static_cast<double>(decade - low) / (high - low),
                       Duration(static_cast<std::int64_t>(std::pow(10.0, decade))));
  char top[32];
  std::snprintf(top, sizeof top, "%.0f%%", tallest);
  return Chart(0, "post-to-delivery latency per path", "latency", ticks, top,
               "latency (each line: the share of its path's flows)", series,
               "no flow started and ended in the trace");
}

std::string DepthChart(const Trace& trace, const Span& span) {
  // By track: the highest depth seen in each slice of time, or -1.
  std::map<std::string, std::vector<std::int64_t>> tracks;
  // Starts at 1 so that a trace whose depths are all 0 does not divide by zero below.
  std::int64_t deepest = 1;
  std::vector<const TraceEvent*> samples;
  for (const TraceEvent& e : trace.events)
    if (e.ph == "C" && e.ts >= 0 && e.name.rfind("depth ", 0) == 0) samples.push_back(&e);
  std::stable_sort(samples.begin(), samples.end(),
                   [](const TraceEvent* a, const TraceEvent* b) { return a->ts < b->ts; });
  for (const TraceEvent* e : samples) {
    // A track's first sample creates its slices, all -1 for "no sample"; later ones find them and
    // only raise a slice's maximum.
    auto [it, made] = tracks.try_emplace(e->name, kTimeSlices, -1);
    auto& slice = it->second[static_cast<std::size_t>(span.Slice(e->ts))];
    slice = std::max(slice, e->argValue);
    deepest = std::max(deepest, e->argValue);
  }
  std::vector<Series> series;
  for (auto& [name, slices] : tracks) {
    // Drops the six characters of "depth ", which the filter above has made sure are there.
    Series line{name.substr(6), name.substr(6), {}};
    // A slice without a sample keeps the depth of the one before.
    std::int64_t depth = 0;
    // Slices before a queue's first sample are drawn at depth 0. Two points per slice, at its left
    // and right edge, give steps rather than slopes.
    for (std::size_t i = 0; i < slices.size(); ++i) {
      if (slices[i] >= 0) depth = slices[i];
      const double up = static_cast<double>(depth) / static_cast<double>(deepest);
      line.points.emplace_back(static_cast<double>(i) / kTimeSlices, up);
      line.points.emplace_back(static_cast<double>(i + 1) / kTimeSlices, up);
    }
    series.push_back(std::move(line));
  }
  return Chart(1, "queue depth over time", "depth", TimeTicks(span), Count(deepest),
               "time since the trace began (each line: a queue's highest depth in its slice)",
               series, "no queue depth in the trace");
}

std::string BusyChart(const Trace& trace, const Span& span) {
  std::vector<std::pair<std::int64_t, std::int64_t>> intervals;
  for (const TraceEvent& e : trace.events)
    if (e.ph == "X" && e.tid == trace.mainTid && e.ts >= 0 && e.dur > 0)
      intervals.emplace_back(e.ts, e.ts + e.dur);
  // Ordered by start, so that one pass can merge them: an interval overlaps an earlier one exactly
  // when it begins before the furthest end so far.
  std::sort(intervals.begin(), intervals.end());
  // The busy time in each slice, of the intervals merged: a callback inside
  // a phase of the loop counts once.
  std::vector<std::int64_t> busy(kTimeSlices, 0);
  // Shares one merged interval out over the slices it crosses. With slices of 10 ns from 0, the
  // interval 5..25 adds 5, 10 and 5 to slices 0, 1 and 2.
  const auto add = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t s = span.Slice(from); s < kTimeSlices && span.SliceStart(s) < to; ++s)
      busy[static_cast<std::size_t>(s)] +=
          std::min(to, span.SliceStart(s + 1)) - std::max(from, span.SliceStart(s));
  };
  std::int64_t from = -1, to = -1;
  for (const auto& [begin, end] : intervals) {
    // A gap closes the merged interval. For 0..10, 2..5 and 20..30, the second changes nothing and
    // the third adds 0..10 and starts anew at 20. Starts are never negative, so the first interval
    // always gets here, with nothing yet to add.
    if (begin > to) {
      if (to > from) add(from, to);
      from = begin;
    }
    to = std::max(to, end);
  }
  // The last merged interval has no gap after it to close it.
  if (to > from) add(from, to);
  std::vector<Series> series;
  // With no intervals `series` stays empty, so the chart shows its message instead of a flat line
  // at 0.
  if (!intervals.empty()) {
    Series line{"main", "main thread", {}};
    for (std::int64_t s = 0; s < kTimeSlices; ++s) {
      // In a span under 320 ns some slices have no width; the 1 keeps their share from dividing by
      // zero.
      const double share = static_cast<double>(busy[static_cast<std::size_t>(s)]) /
                           static_cast<double>(std::max<std::int64_t>(
                               1, span.SliceStart(s + 1) - span.SliceStart(s)));
      line.points.emplace_back(static_cast<double>(s) / kTimeSlices, std::min(1.0, share));
      line.points.emplace_back(static_cast<double>(s + 1) / kTimeSlices, std::min(1.0, share));
    }
    series.push_back(std::move(line));
  }
  return Chart(2, "main thread busy share", "busy", TimeTicks(span), "100%",
               "time since the trace began (the share of each slice spent in callbacks and the "
               "loop's phases)",
               series, "no main-thread slice in the trace");
}

}  // namespace

std::string PlotSvg(const Trace& trace) {
  // Both charts over time get this one span, so their slices line up one above the other.
  const Span span = SpanOf(trace);
  const std::string height = Number(3 * kChartHeight);
  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      Number(kWidth) + "\" height=\"" + height + "\" viewBox=\"0 0 " + Number(kWidth) + " " +
      height + "\" font-family=\"sans-serif\">\n" +
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  if (trace.dropped > 0)
    svg += "<text x=\"" + Number(kLeft) +
           "\" y=\"16\" font-size=\"12\" fill=\"#d62728\">partial trace: " + Count(trace.dropped) +
           " events were lost</text>\n";
  // Each chart's index, not its turn here, sets where it is drawn. A new chart needs its own index
  // and a larger `height` above.
  svg += LatencyChart(trace) + DepthChart(trace, span) + BusyChart(trace, span);
  return svg + "</svg>\n";
}
