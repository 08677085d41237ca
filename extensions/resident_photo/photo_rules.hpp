// The ID-photo panel's rules without widgets: which attachment is the
// photo, and pictures made ready for upload and preview.
#pragma once
#include <optional>
#include <string>

#include <QByteArray>
#include <QImage>

#include "client/core/json.hpp"

namespace velso::ext::photo {

inline constexpr const char* CATEGORY = "证件照";
// A photo's size (the 5 : 7 of a one-inch ID photo).
inline constexpr int PREVIEW_W = 100, PREVIEW_H = 140;
// Camera and scanner pictures are kept at most this many pixels on a side.
inline constexpr int MAX_SIDE = 2000;
inline constexpr int JPEG_QUALITY = 90;
// Decoding a preview may allocate at most this much (megabytes).
inline constexpr int PREVIEW_ALLOC_MB = 64;

bool is_image_attachment(const json& item);
// The newest (highest id) image in the photo category, else the newest
// image of all; null when there is none.
std::optional<json> pick_photo(const json& items);

// A preview fitted into PREVIEW_W x PREVIEW_H (proportions kept, RGB); null when the
// bytes are not an image or too large to decode.
QImage decode_preview(const QByteArray& bytes);

// A picture scaled to at most MAX_SIDE a side and encoded as JPEG 90; empty
// when it cannot be encoded.
QByteArray encode_photo(const QImage& picture);
// The same from a file (decoded already scaled where the format allows).
QByteArray encode_photo_file(const QString& path);

}  // namespace velso::ext::photo
