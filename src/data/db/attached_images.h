#pragma once

#include <QString>
#include <optional>

namespace torva {

// Pictures the shop attached to cards by hand. The cards table has no column
// for them, so a small JSON map (card id -> file path) in the data folder
// keeps them across runs. Written atomically; every write reads the map fresh.

// paths().data_dir + "/attached_images.json".
QString attached_images_file();

// The attached picture of a card, or nullopt when it has none.
std::optional<QString> attached_image_path(const QString &card_id);

// Records (or replaces) the card's picture. Throws std::runtime_error when
// the map cannot be read or written.
void set_attached_image_path(const QString &card_id, const QString &path);

// Forgets the card's picture and removes the file when it lies inside the
// Images folder (the map is a plain file anyone may have edited). A file that
// cannot be removed is left behind; a map that cannot be written throws
// std::runtime_error.
void remove_attached_image(const QString &card_id);

// Where a picture chosen for the card with `card_uuid` is copied:
// IMAGES_DIR/{uuid}{extension of source_file}, the uuid made one safe name
// and the extension one of the picture types, letter case kept. Throws
// std::runtime_error when the source is no picture type or the uuid is empty.
QString attached_image_target(const QString &card_uuid, const QString &source_file);

} // namespace torva
