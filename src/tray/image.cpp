// The solid-colour image and its conversion to the pixmap forms icons take.
#include "tray/image.h"

#include <array>

namespace vandrel::tray {
namespace {

struct NamedColour {
  std::string_view name;
  Rgb rgb;
};

// The CSS Level 2 colour names (the sixteen basic ones and orange) and a few
// common extended ones; enough for an icon.
constexpr std::array<NamedColour, 24> kColours{{
    {"black", {0, 0, 0}},       {"silver", {192, 192, 192}}, {"gray", {128, 128, 128}},
    {"grey", {128, 128, 128}},  {"white", {255, 255, 255}},  {"maroon", {128, 0, 0}},
    {"red", {255, 0, 0}},       {"purple", {128, 0, 128}},   {"fuchsia", {255, 0, 255}},
    {"magenta", {255, 0, 255}}, {"green", {0, 128, 0}},      {"lime", {0, 255, 0}},
    {"olive", {128, 128, 0}},   {"yellow", {255, 255, 0}},   {"navy", {0, 0, 128}},
    {"blue", {0, 0, 255}},      {"teal", {0, 128, 128}},     {"aqua", {0, 255, 255}},
    {"cyan", {0, 255, 255}},    {"orange", {255, 165, 0}},   {"darkgreen", {0, 100, 0}},
    {"darkred", {139, 0, 0}},   {"gold", {255, 215, 0}},     {"darkorange", {255, 140, 0}},
}};

// Only A to Z are folded, so the result does not depend on the locale, and all other bytes must
// match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Searches the table from the start: "Navy" gives {0, 0, 128}. Blanks are not trimmed, so " red"
// throws.
Rgb css_colour(std::string_view name) {
  for (const auto& c : kColours) {
    if (equal_ignoring_ascii_case(c.name, name)) return c.rgb;
  }
  throw TrayError("image: unknown CSS colour name '" + std::string(name) + "'");
}

// Does not check that `bytes` fits the size; filled() is the caller that ensures it.
Image::Image(std::string mode, int width, int height, std::vector<std::uint8_t> bytes)
    : mode_(std::move(mode)), width_(width), height_(height), bytes_(std::move(bytes)) {}

Image Image::filled(std::string_view mode, Size size, std::string_view colour) {
  if (mode != "RGB") {
    throw TrayError("image: unsupported mode '" + std::string(mode) + "' (only \"RGB\")");
  }
  // Must precede the casts below, which would turn a negative side into a huge count. The limit
  // also bounds the buffer: 1024 x 1024 x 3 = 3145728 bytes.
  if (size.width < 1 || size.height < 1 || size.width > kMaxImageSide ||
      size.height > kMaxImageSide) {
    throw TrayError("image: size " + std::to_string(size.width) + "x" +
                    std::to_string(size.height) + " outside 1.." + std::to_string(kMaxImageSide));
  }
  // Looked up before the allocation, so an unknown name costs no buffer.
  const Rgb rgb = css_colour(colour);
  const auto pixels = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    bytes.push_back(rgb.red);
    bytes.push_back(rgb.green);
    bytes.push_back(rgb.blue);
  }
  return Image(std::string(mode), size.width, size.height, std::move(bytes));
}

// In an image 4 wide, pixel(1, 2) starts at byte (2 * 4 + 1) * 3 = 27. at() only catches offsets
// past the end: an x of 4 would silently read the first pixel of the next row.
Rgb Image::pixel(int x, int y) const {
  const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                   static_cast<std::size_t>(x)) *
                  3;
  return Rgb{bytes_.at(at), bytes_.at(at + 1), bytes_.at(at + 2)};
}

std::vector<std::uint8_t> argb32_network_order(const Image& image) {
  const auto& rgb = image.bytes();
  std::vector<std::uint8_t> out;
  out.reserve(rgb.size() / 3 * 4);
  // Written as i + 2 < size, because size - 2 would wrap around for an empty buffer.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    // Alpha comes first, so orange {255, 165, 0} becomes FF FF A5 00.
    out.push_back(0xFF);
    out.push_back(rgb[i]);
    out.push_back(rgb[i + 1]);
    out.push_back(rgb[i + 2]);
  }
  return out;
}

}  // namespace vandrel::tray
