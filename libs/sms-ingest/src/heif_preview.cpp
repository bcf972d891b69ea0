/*
 * Makes a JPEG preview of a HEIF picture. The maker decodes the primary image with libheif to RGB,
 * shrinks it by area averaging until it fits max_side, and writes it with libjpeg to a file opened
 * with private permissions. The preview file is opened only after decoding has succeeded, so an
 * unreadable picture leaves an existing preview untouched. Owning pointers free the libheif
 * objects, while encode_jpeg frees its libjpeg state by hand because errors return there by
 * longjmp.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>
#include <libheif/heif.h>

#include <fmt/format.h>

#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/image_preview.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;

// On libjpeg's scale of 0 to 100, where higher values lose less detail and give larger files.
constexpr int kJpegQuality = 85;

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows of width * 3 bytes, no padding
};

// Target size: the longer side brought down to `max_side`, the other in proportion (at least 1).
std::pair<int, int> fitted_size(int width, int height, int max_side) {
  // Never enlarges: a picture that already fits keeps its size.
  if (width <= max_side && height <= max_side) return {width, height};
  // For 4032 by 3024 and a max_side of 512 the scale is about 0.127, which gives 512 by 384. The
  // longer side is set to max_side directly, so rounding cannot move it past the limit.
  const double scale = static_cast<double>(max_side) / static_cast<double>(std::max(width, height));
  // Without the floor a very narrow picture would lose a side: 10000 by 5 at 512 gives 0.256,
  // which rounds to 0.
  const auto side = [&](int n) { return std::max(1, static_cast<int>(std::lround(n * scale))); };
  return width >= height ? std::pair{max_side, side(height)} : std::pair{side(width), max_side};
}

// Area averaging: each target pixel is the mean of the source pixels its area covers, so fine
// detail turns into its average colour instead of the aliasing that picking single pixels gives.
RgbImage scale_down(const std::uint8_t* source, int stride, int width, int height, int to_width, int to_height) {
  RgbImage out{to_width, to_height, std::vector<std::uint8_t>(static_cast<std::size_t>(to_width) * to_height * 3)};
  // One row of sums, cleared and reused for each target row. They are 64 bits wide because a
  // 32-bit sum of full-brightness values overflows beyond 16,843,009 pixels.
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(to_width) * 3);
  for (int ty = 0; ty < to_height; ++ty) {
    // Each range starts where the one before ended, so shrinking neither skips a source row nor
    // counts it twice: 10 rows to 4 gives 0-2, 2-5, 5-7 and 7-10, ends excluded. The product is
    // formed in 64 bits because it can exceed an int.
    const int y0 = static_cast<int>(static_cast<std::int64_t>(ty) * height / to_height);
    // At least one source row, so that the area below is never zero as a divisor.
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(ty + 1) * height / to_height));
    std::fill(sums.begin(), sums.end(), 0);
    for (int y = y0; y < y1; ++y) {
      // Rows are found by stride, not by width * 3, because the decoder may pad them.
      const std::uint8_t* row = source + static_cast<std::ptrdiff_t>(y) * stride;
      for (int tx = 0; tx < to_width; ++tx) {
        const int x0 = static_cast<int>(static_cast<std::int64_t>(tx) * width / to_width);
        const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(tx + 1) * width / to_width));
        for (int x = x0; x < x1; ++x) {
          for (int c = 0; c < 3; ++c) sums[tx * 3 + c] += row[x * 3 + c];
        }
      }
    }
    std::uint8_t* target = out.pixels.data() + static_cast<std::size_t>(ty) * to_width * 3;
    for (int tx = 0; tx < to_width; ++tx) {
      const int x0 = static_cast<int>(static_cast<std::int64_t>(tx) * width / to_width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(tx + 1) * width / to_width));
      const std::uint64_t area = static_cast<std::uint64_t>(x1 - x0) * static_cast<std::uint64_t>(y1 - y0);
      // Adding half the area rounds to the nearest value: a sum of 11 over 4 pixels gives (11 + 2)
      // / 4 = 3, where plain division would give 2.
      for (int c = 0; c < 3; ++c) target[tx * 3 + c] = static_cast<std::uint8_t>((sums[tx * 3 + c] + area / 2) / area);
    }
  }
  return out;
}

// Returns the primary image already scaled, or a text that says why there is none. max_side must
// be at least 1, which make_jpeg_preview checks beforehand.
std::expected<RgbImage, std::string> decode_heif(const fs::path& path, int max_side) {
  // Reference-counted inside libheif; taken once for the life of the process.
  static const bool initialised = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)initialised;

  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
  if (!context) return std::unexpected("out of memory");
  heif_error error = heif_context_read_from_file(context.get(), path.c_str(), nullptr);
  if (error.code != heif_error_Ok) return std::unexpected(std::string(error.message));
  heif_image_handle* raw_handle = nullptr;
  error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  if (error.code != heif_error_Ok) return std::unexpected(std::string(error.message));
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle,
                                                                                  &heif_image_handle_release);
  heif_image* raw_image = nullptr;
  // Asking for interleaved RGB makes libheif convert whatever colour format the file uses, so the
  // code below handles a single plane of 3 bytes per pixel.
  error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (error.code != heif_error_Ok) return std::unexpected(std::string(error.message));
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw_image, &heif_image_release);

  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // scale_down reads width * 3 bytes from each row and fitted_size divides by the longer side;
  // both depend on this check.
  if (plane == nullptr || width <= 0 || height <= 0 || stride < width * 3) {
    return std::unexpected("the decoded image has no RGB plane");
  }
  const auto [to_width, to_height] = fitted_size(width, height, max_side);
  return scale_down(plane, stride, width, height, to_width, to_height);
}

// base must stay the first member: on_jpeg_error turns libjpeg's pointer to it back into a pointer
// to the whole struct.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's default reaction to an error is exit(); this one returns to encode_jpeg instead.
[[noreturn]] void on_jpeg_error(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// Plain C state only between setjmp and the longjmp that may come back to it: nothing here has a
// destructor that the jump could skip.
bool encode_jpeg(std::FILE* out, const RgbImage& image, char* error_text) {
  // Zeroed, so that jpeg_destroy_compress finds no memory manager to free if jpeg_create_compress
  // itself fails.
  jpeg_compress_struct info{};
  JpegErrorManager manager{};
  info.err = jpeg_std_error(&manager.base);
  // Must follow jpeg_std_error, which fills in all handlers, this one included.
  manager.base.error_exit = on_jpeg_error;
  // setjmp gives 0 on the first pass and 1 when on_jpeg_error jumps back. It has to be in place
  // before jpeg_create_compress, which can already raise an error.
  if (setjmp(manager.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::snprintf(error_text, JMSG_LENGTH_MAX, "%s", manager.message);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before; the quality comes after, because
  // the defaults would overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
  // jpeg_write_scanlines moves next_scanline on, which ends the loop and selects the next row.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + info.next_scanline * row_bytes);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

class HeifJpegPreviewMaker final : public ImagePreviewMaker {
 public:
  // Creates the preview or overwrites the one at that path. Only a successful return means that
  // the file is complete.
  std::expected<void, std::string> make_jpeg_preview(const fs::path& image, const fs::path& preview,
                                                     int max_side) const override {
    if (max_side < 1) return std::unexpected("the preview size must be at least one pixel");
    auto decoded = decode_heif(image, max_side);
    if (!decoded) return std::unexpected(fmt::format("{}: {}", display_path(image), decoded.error()));

    // A retained picture's preview is the user's alone, like the picture.
    const int fd = ::open(preview.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", display_path(preview), std::strerror(errno)));
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(::fdopen(fd, "wb"), &std::fclose);
    if (!out) {
      // Saved first, because close can change errno.
      const int reason = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", display_path(preview), std::strerror(reason)));
    }
    char error_text[JMSG_LENGTH_MAX] = {};
    if (!encode_jpeg(out.get(), *decoded, error_text)) {
      return std::unexpected(fmt::format("{}: {}", display_path(preview), error_text));
    }
    // Closing flushes the last bytes: a full disk shows here.
    if (std::fclose(out.release()) != 0) {
      return std::unexpected(fmt::format("{}: {}", display_path(preview), std::strerror(errno)));
    }
    return {};
  }
};

}  // namespace

// The maker is built once, on the first call, even if several threads ask together, and the
// reference stays valid until the process exits.
const ImagePreviewMaker& heif_jpeg_preview_maker() {
  static const HeifJpegPreviewMaker maker;
  return maker;
}

}  // namespace corvane::sms_ingest
