/*
 * Supplies the control words for picture borders and brings a requested border into the range that
 * can be written.
 */
#include "report/picture/image_format.h"

#include <cmath>

namespace rg {

std::string_view RgBorderStyleWord(uint8_t style) {
  switch (style) {
    case kRgBorderSingle:
      return "\\brdrs";
    case kRgBorderDouble:
      return "\\brdrdb";
    case kRgBorderThick:
      return "\\brdrth";
    case kRgBorderShadow:
      return "\\brdrsh";
    case kRgBorderDotted:
      return "\\brdrdot";
    case kRgBorderHairline:
      return "\\brdrhair";
    default:
      return {};
  }
}

void TRgImageFormat::SetBorder(uint8_t style, double widthPoints, uint8_t colour) {
  // NaN and negative widths count as no width.
  double width = widthPoints > 0 ? widthPoints : 0;
  if (width > kRgMaxBorderPoints) width = kRgMaxBorderPoints;
  long twips = std::lround(width * 20);
  if (twips > kRgMaxBorderTwips) twips = kRgMaxBorderTwips;
  BorderWidth = width;
  BorderColor = colour;
  BorderWidthTwips = static_cast<uint8_t>(twips);
  // The style follows the rounded width: 0.5 points gives 10 twips and keeps the style, while 0.02
  // points gives 0.4, rounds to 0 and removes the border.
  BorderStyle = twips == 0 ? kRgBorderNone : style;
}

}  // namespace rg
