// `mtmq trace plot`: a trace drawn as one SVG picture of three charts.
#pragma once

#include <string>

#include "trace_file.h"

// The picture of `trace`, as the text of an SVG file: the post-to-delivery
// latency of each path (a histogram, a line per path), the depth of each
// queue over time (its counter track named "depth ..."), and the share of
// time the main thread was busy in a callback or a phase of its loop.
// Each line is a polyline of class "latency", "depth" or "busy" whose
// data-name names its path or track.
std::string PlotSvg(const Trace& trace);
