// A small image type of our own for the tray icon: one mode ("RGB"), a size,
// and a fill with a CSS colour name. The icon needs one solid square, so no
// imaging library is pulled in for it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::tray {

// Every failure of this unit: a bad image request, or an icon that cannot be
// shown. The message says what and where ("image: unknown colour 'grene'").
class TrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
};

// The CSS colour `name` (ASCII case-insensitive, as CSS compares them).
// Throws TrayError for a name that is not in the table.
Rgb css_colour(std::string_view name);

// Widest and tallest image accepted; an icon never needs more.
inline constexpr int kMaxImageSide = 1024;

// An image, stored row by row from the top, three bytes (R, G, B) a pixel.
// A value type: copy it freely.
class Image {
 public:
  // A new image of `mode` (only "RGB") and `size` (1 to kMaxImageSide on each
  // side), every pixel the CSS colour `colour`. Throws TrayError.
  static Image filled(std::string_view mode, Size size, std::string_view colour);

  const std::string& mode() const { return mode_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Requires 0 <= x < width() and 0 <= y < height().
  Rgb pixel(int x, int y) const;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  Image(std::string mode, int width, int height, std::vector<std::uint8_t> bytes);
  std::string mode_;
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

// The pixels as ARGB32 in network byte order (A, R, G, B bytes per pixel, rows
// from the top), fully opaque: the form of a StatusNotifierItem's IconPixmap.
std::vector<std::uint8_t> argb32_network_order(const Image& image);

}  // namespace vandrel::tray
