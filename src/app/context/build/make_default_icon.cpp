// Build step: draws the default window icon, 512 x 512 straight-alpha RGBA,
// rows top to bottom: a white tile with curved corners carrying a near-black
// hexagon with softened corners and a white branching mark, as a PNG: the
// icon the desktop entry names and the one compiled in.
//
//   make_default_icon <output.png>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include <png.h>

namespace {

constexpr int SIZE = 512;

struct Vec {
    double x, y;
};

double length(Vec v) { return std::hypot(v.x, v.y); }

double rounded_box(Vec p, double half, double radius)
{
    Vec q{std::abs(p.x) - half + radius, std::abs(p.y) - half + radius};
    return length({std::max(q.x, 0.0), std::max(q.y, 0.0)}) + std::min(std::max(q.x, q.y), 0.0) - radius;
}

// Pointy-top hexagon with circumradius r, corners rounded by `soften`.
double hexagon(Vec p, double r, double soften)
{
    constexpr double kx = -0.866025404, ky = 0.5, kz = 0.577350269;
    double apothem = (r - soften) * 0.866025404;
    p = {std::abs(p.y), std::abs(p.x)};
    double d = 2.0 * std::min(kx * p.x + ky * p.y, 0.0);
    p = {p.x - d * kx, p.y - d * ky};
    double clamped = std::clamp(p.x, -kz * apothem, kz * apothem);
    Vec q{p.x - clamped, p.y - apothem};
    return length(q) * (q.y < 0 ? -1.0 : 1.0) - soften;
}

double capsule(Vec p, Vec a, Vec b, double radius)
{
    Vec pa{p.x - a.x, p.y - a.y}, ba{b.x - a.x, b.y - a.y};
    double h = std::clamp((pa.x * ba.x + pa.y * ba.y) / (ba.x * ba.x + ba.y * ba.y), 0.0, 1.0);
    return length({pa.x - ba.x * h, pa.y - ba.y * h}) - radius;
}

double branching_mark(Vec p)
{
    Vec fork{0, 20}, root{0, 120}, left{-78, -70}, right{78, -70};
    double stroke = 15;
    double d = capsule(p, root, fork, stroke);
    d = std::min(d, capsule(p, fork, left, stroke));
    d = std::min(d, capsule(p, fork, right, stroke));
    for (Vec end : {left, right, root})
        d = std::min(d, length({p.x - end.x, p.y - end.y}) - 26);
    return d;
}

double coverage(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

bool write_png(char const* path, std::vector<std::uint8_t> const& pixels)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = SIZE;
    image.height = SIZE;
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, path, 0, pixels.data(), 0, nullptr)) {
        std::cerr << "make_default_icon: " << image.message << '\n';
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_default_icon <output.png>\n";
        return 2;
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(SIZE) * SIZE * 4);
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x) {
            Vec p{x + 0.5 - SIZE / 2.0, y + 0.5 - SIZE / 2.0};
            double tile = coverage(rounded_box(p, 231.6, 104));
            double hex = coverage(hexagon(p, 178, 34));
            double mark = coverage(branching_mark(p)) * hex;
            // Straight alpha: colour is the tile's content, alpha the tile.
            double shade = 1.0 - hex + mark;
            double grey = 255.0 * shade + 12.0 * (1.0 - shade);
            auto* out = &pixels[(static_cast<std::size_t>(y) * SIZE + x) * 4];
            out[0] = out[1] = static_cast<std::uint8_t>(std::lround(grey));
            out[2] = static_cast<std::uint8_t>(std::lround(std::min(255.0, grey + 2.0 * (1.0 - shade))));
            out[3] = static_cast<std::uint8_t>(std::lround(255.0 * tile));
        }
    }
    return write_png(argv[1], pixels) ? 0 : 1;
}
