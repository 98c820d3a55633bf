/*
 * Resamples interleaved pixels in two passes: each row is first brought to the new width, then
 * each column of that result to the new height. Both passes take their weights from
 * resample_weights, which works out once per axis which input samples feed an output sample and
 * how strongly. The intermediate rows stay in double, so rounding and clamping happen once, at the
 * very end. fit_within only computes a target size, which a caller can pass on to the resize.
 */
#include "attachments/image_resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace attachments {

namespace {

double lanczos3(double x)
{
    x = std::abs(x);
    // At zero the formula below would divide 0 by 0; the limit there is 1.
    if (x < 1e-12)
        return 1.0;
    if (x >= 3.0)
        return 0.0;
    double const px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

} // namespace

double triangle(double x)
{
    x = std::abs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

// Sample centres sit at index + 0.5. Going from 4 samples to 2 with triangle and radius 1, scale,
// stretch and support are all 2. Output 0 then has its centre at 1, reads inputs 0 to 2 and gets
// raw weights 0.75, 0.75 and 0.25, normalised to about 0.43, 0.43 and 0.14.
ResampleWeights resample_weights(std::size_t in_size, std::size_t out_size, double (*kernel)(double), double radius)
{
    ResampleWeights weights;
    double const scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    // Shrinking widens the filter so every source sample contributes.
    double const stretch = std::max(1.0, scale);
    double const support = radius * stretch;
    for (std::size_t o = 0; o < out_size; ++o) {
        double const centre = (static_cast<double>(o) + 0.5) * scale;
        auto const lo = static_cast<std::ptrdiff_t>(std::floor(centre - support));
        auto const hi = static_cast<std::ptrdiff_t>(std::ceil(centre + support));
        // At the borders the window is cut to the samples that exist; dividing by the sum below
        // makes up for the lost weight, so a flat area keeps its value up to the edge.
        std::size_t const first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, lo));
        std::size_t const last = static_cast<std::size_t>(std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(in_size), hi));
        std::vector<double> row;
        double sum = 0;
        for (std::size_t i = first; i < last; ++i) {
            double const w = kernel((static_cast<double>(i) + 0.5 - centre) / stretch);
            row.push_back(w);
            sum += w;
        }
        for (double& w : row)
            w = sum != 0 ? w / sum : 0;
        weights.first.push_back(first);
        weights.values.push_back(std::move(row));
    }
    return weights;
}

void fit_within(std::size_t width, std::size_t height, std::size_t edge, std::size_t& out_width, std::size_t& out_height)
{
    out_width = width;
    out_height = height;
    if (width <= edge && height <= edge)
        return;
    // The longer side becomes the edge and the other follows: 4000x3000 within 1000 gives
    // 1000x750. A 5000x2 strip would round to a height of 0, hence the minimum of 1.
    if (width >= height) {
        out_width = edge;
        out_height = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(static_cast<double>(height) * edge / width)));
    } else {
        out_height = edge;
        out_width = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(static_cast<double>(width) * edge / height)));
    }
}

Pixels resize_lanczos3(Pixels const& image, std::size_t width, std::size_t height)
{
    std::size_t const c = static_cast<std::size_t>(image.channels);
    double const max_value = image.bits == 16 ? 65535.0 : 255.0;
    ResampleWeights const across = resample_weights(image.width, width, &lanczos3, 3.0);
    ResampleWeights const down = resample_weights(image.height, height, &lanczos3, 3.0);

    std::vector<double> wide(width * image.height * c);
    for (std::size_t y = 0; y < image.height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t k = 0; k < c; ++k) {
                double sum = 0;
                auto const& row = across.values[x];
                for (std::size_t i = 0; i < row.size(); ++i)
                    sum += row[i] * image.samples[(y * image.width + across.first[x] + i) * c + k];
                wide[(y * width + x) * c + k] = sum;
            }
        }
    }
    Pixels out { width, height, image.channels, image.bits, std::vector<std::uint16_t>(width * height * c) };
    for (std::size_t y = 0; y < height; ++y) {
        auto const& column = down.values[y];
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t k = 0; k < c; ++k) {
                double sum = 0;
                for (std::size_t i = 0; i < column.size(); ++i)
                    sum += column[i] * wide[((down.first[y] + i) * width + x) * c + k];
                // Lanczos has negative lobes, so next to a sharp contrast the sum can fall below 0
                // or exceed the maximum; it has to be clamped before the cast.
                out.samples[(y * width + x) * c + k] = static_cast<std::uint16_t>(std::clamp(std::round(sum), 0.0, max_value));
            }
        }
    }
    return out;
}

} // namespace attachments
