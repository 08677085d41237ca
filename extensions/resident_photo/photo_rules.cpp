// The ID-photo panel's rules (see photo_rules.hpp).
#include "extensions/resident_photo/photo_rules.hpp"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::ext::photo {

namespace {

// Chooses the photo from a list of attachments and turns pictures into previews or JPEG bytes. The
// field readers give an empty string or 0 for a missing or wrongly typed field, so odd entries do
// not throw. Files are read by encode_photo_file and then take the same path as camera pictures
// through encode_photo, rgb and to_jpeg. Failures come back as a null image or empty bytes.
std::string str(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long id_of(const json& item) {
  auto it = item.find("id");
  return it != item.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

QSize fitted(QSize size, QSize box) {
  if (size.width() <= box.width() && size.height() <= box.height()) return size;
  // 5000 x 10 in a box of 100 x 140 scales to 100 x 0; expandedTo makes that 100 x 1, since an
  // empty size could not be decoded.
  return size.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QByteArray to_jpeg(const QImage& img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  QImageWriter w(&buf, "jpg");
  w.setQuality(JPEG_QUALITY);
  if (!w.write(img)) return {};
  return out;
}

QImage rgb(QImage img) {
  if (img.isNull()) return img;
  return img.hasAlphaChannel() || img.format() != QImage::Format_RGB32 ? img.convertToFormat(QImage::Format_RGB32) : img;
}

}  // namespace

// The declared type is enough by itself; the file name's ending counts only when the type does not
// say image.
bool is_image_attachment(const json& item) {
  if (text::starts_with(text::to_lower_ascii(str(item, "mime_type")), "image/")) return true;
  const std::string name = text::to_lower_ascii(str(item, "file_name"));
  for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"})
    if (text::ends_with(name, ext)) return true;
  return false;
}

std::optional<json> pick_photo(const json& items) {
  if (!items.is_array()) return std::nullopt;
  const json* best_cat = nullptr;
  const json* best_any = nullptr;
  for (const auto& it : items) {
    if (!it.is_object() || !is_image_attachment(it)) continue;
    // The comparison is strict, so the earlier of two equal ids stays. The pointers refer into
    // items, and the caller receives a copy.
    if (!best_any || id_of(it) > id_of(*best_any)) best_any = &it;
    if (str(it, "category") == CATEGORY && (!best_cat || id_of(it) > id_of(*best_cat))) best_cat = &it;
  }
  if (best_cat) return *best_cat;
  if (best_any) return *best_any;
  return std::nullopt;
}

QImage decode_preview(const QByteArray& bytes) {
  QBuffer buf;
  buf.setData(bytes);
  buf.open(QIODevice::ReadOnly);
  QImageReader r(&buf);
  r.setAllocationLimit(PREVIEW_ALLOC_MB);
  r.setAutoTransform(true);
  const QSize size = r.size();
  // The size is the stored one, before the automatic rotation. A stored 3000 x 4000 is decoded at
  // 100 x 133; a quarter turn makes it 133 x 100, and the check after the read brings it down to
  // 100 x 75.
  if (size.isValid()) r.setScaledSize(fitted(size, QSize(PREVIEW_W, PREVIEW_H)));
  QImage img = r.read();
  if (img.isNull()) return {};
  if (img.width() > PREVIEW_W || img.height() > PREVIEW_H)  // a reader that cannot scale
    img = img.scaled(QSize(PREVIEW_W, PREVIEW_H), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return img.convertToFormat(QImage::Format_RGB32);
}

QByteArray encode_photo(const QImage& picture) {
  if (picture.isNull()) return {};
  QImage img = picture;
  if (img.width() > MAX_SIDE || img.height() > MAX_SIDE)
    img = img.scaled(QSize(MAX_SIDE, MAX_SIDE), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return to_jpeg(rgb(img));
}

QByteArray encode_photo_file(const QString& path) {
  QImageReader r(path);
  r.setAutoTransform(true);
  const QSize size = r.size();
  // Scaling while decoding avoids holding the full picture: 4000 x 3000 is read as 2000 x 1500. A
  // failed read gives a null image, which encode_photo turns into empty bytes.
  if (size.isValid() && (size.width() > MAX_SIDE || size.height() > MAX_SIDE))
    r.setScaledSize(size.scaled(QSize(MAX_SIDE, MAX_SIDE), Qt::KeepAspectRatio));
  return encode_photo(r.read());
}

}  // namespace velso::ext::photo
