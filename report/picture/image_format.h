// The size, scale and border of one picture in the report (TRgImageFormat), which the
// application may change in OnImageFormat before the picture group is written, and the border
// palette and control words the border is written with.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace rg {

// Millimetres in one screen pixel at 96 pixels per inch (25.4 / 96, as the generator has it).
inline constexpr double kRgMmPerPixel = 0.264596930676;

// Border styles, as the byte BorderStyle holds them.
inline constexpr uint8_t kRgBorderNone = 0;
inline constexpr uint8_t kRgBorderSingle = 1;
inline constexpr uint8_t kRgBorderDouble = 2;
inline constexpr uint8_t kRgBorderThick = 3;
inline constexpr uint8_t kRgBorderShadow = 4;
inline constexpr uint8_t kRgBorderDotted = 5;
inline constexpr uint8_t kRgBorderHairline = 6;

// The widest border: 3.5 points, that is 70 twips; the twips width never exceeds 75.
inline constexpr double kRgMaxBorderPoints = 3.5;
inline constexpr int kRgMaxBorderTwips = 75;

struct TRgPaletteColour {
  uint8_t r, g, b;
};

// The 16 border colours an index of BorderColor names.
inline constexpr std::array<TRgPaletteColour, 16> kRgBorderPalette = {{
    {0, 0, 0},
    {0, 0, 255},
    {0, 255, 255},
    {0, 255, 0},
    {255, 0, 255},
    {255, 0, 0},
    {255, 255, 0},
    {255, 255, 255},
    {0, 0, 128},
    {0, 128, 128},
    {0, 128, 0},
    {128, 0, 128},
    {128, 0, 0},
    {128, 128, 0},
    {128, 128, 128},
    {192, 192, 192},
}};

// The control word of a border style: "\brdrs" ... "\brdrhair"; empty for 0 and for values
// that name no style.
std::string_view RgBorderStyleWord(uint8_t style);

// One picture's format. Created by the picture writer with the picture's size and the initial
// values below, handed to OnImageFormat, then used to write the group.
struct TRgImageFormat {
  // Size in pixels. Default: the picture's size.
  uint16_t Width = 0;
  uint16_t Height = 0;
  // Size in millimetres. Default: the pixel size times kRgMmPerPixel.
  double MMWidth = 0;
  double MMHeight = 0;
  // Scales in percent. Default: 100, 100.
  uint16_t ScaleX = 100;
  uint16_t ScaleY = 100;
  // Border style (kRgBorderNone ... kRgBorderHairline). Default: kRgBorderNone.
  uint8_t BorderStyle = kRgBorderNone;
  // Border width in points. Default: 0.
  double BorderWidth = 0;
  // Index into kRgBorderPalette (0 to 15). Default: 0.
  uint8_t BorderColor = 0;
  // Border width in twips, as written; derived from BorderWidth by SetBorder. Default: 0.
  uint8_t BorderWidthTwips = 0;

  // Sets the border: the width is limited to 0 .. 3.5 points and becomes twips (times 20,
  // rounded, at most 75); a width of 0 twips means no border (the style becomes 0).
  void SetBorder(uint8_t style, double widthPoints, uint8_t colour);
};

}  // namespace rg
