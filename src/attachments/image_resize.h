#pragma once

// Shrinking decoded pixels with a Lanczos filter of 3 lobes, separably, each
// channel on its own; 8- or 16-bit samples, interleaved. The per-axis
// weights are shared with resizers of other filters and sample types.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace attachments {

struct Pixels {
    std::size_t width = 0;
    std::size_t height = 0;
    int channels = 0;       // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
    int bits = 8;           // 8 or 16 per sample
    std::vector<std::uint16_t> samples; // width * height * channels, row by row
};

// For each output sample along one axis: the first input sample it reads
// and the normalised weights of the inputs from there on. The kernel is
// widened by the shrink factor, so every input contributes.
struct ResampleWeights {
    std::vector<std::size_t> first;
    std::vector<std::vector<double>> values;
};

ResampleWeights resample_weights(std::size_t in_size, std::size_t out_size, double (*kernel)(double), double radius);

// The linear filter: 1 − |x| within a radius of 1.
double triangle(double x);

// The largest size within edge x edge with the aspect ratio kept; sides
// already within the edge are kept as they are. Never enlarges.
void fit_within(std::size_t width, std::size_t height, std::size_t edge, std::size_t& out_width, std::size_t& out_height);

Pixels resize_lanczos3(Pixels const& image, std::size_t width, std::size_t height);

} // namespace attachments
