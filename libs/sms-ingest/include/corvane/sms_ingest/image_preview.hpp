// JPEG previews of HEIC and HEIF images, made beside the retained copy so that viewers without a
// HEIF decoder can show the picture.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvane::sms_ingest {

// The longest side of a preview, in pixels. Smaller images keep their size.
inline constexpr int kPreviewMaxSide = 1800;

// Turns one image file into a JPEG preview. Called from several attachment workers at once, so an
// implementation must be safe to use concurrently.
class ImagePreviewMaker {
 public:
  virtual ~ImagePreviewMaker() = default;

  // Writes `preview` (created or replaced) as a JPEG whose width and height are at most
  // `max_side`, keeping the aspect ratio. On failure answers why; a partly written preview is the
  // caller's to remove.
  virtual std::expected<void, std::string> make_jpeg_preview(const std::filesystem::path& image,
                                                             const std::filesystem::path& preview,
                                                             int max_side) const = 0;
};

// Decodes the primary image with libheif (rotation and mirroring applied), scales it down by area
// averaging and encodes it with libjpeg. Stateless.
const ImagePreviewMaker& heif_jpeg_preview_maker();

}  // namespace corvane::sms_ingest
