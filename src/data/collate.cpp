/*
 * Stacks a list of DatasetItems into one padded Batch. collate caps each item's row count at
 * INSTANCE_CAP to size the row axis, then checks every item against the batch's own tensor shapes
 * through check_item. It then copies each item's rows and zeroes its padding. ROW_ENTRIES pairs
 * each item field with its batch field, so the nine per-row tensors share one loop. Over-cap
 * images are counted through one process-wide counter that warn_truncation shares with the dataset
 * code.
 */
#include "nemrak/data/collate.hpp"

#include "collate_detail.hpp"

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "nemrak/data/dataset.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/warn.hpp"

namespace nemrak::data {

namespace {

// Loader workers are threads: one counter for the whole process, incremented
// and read in one atomic step so each call warns from its own count.
std::atomic<std::int64_t> g_trunc_count{0};

// The nine per-row entries of an item, in the order they are written.
struct RowEntry {
  std::string_view name;
  // Pointers to members, so item.*item and batch.*batch reach the same field on any item or batch.
  const at::Tensor DatasetItem::*item;
  at::Tensor Batch::*batch;
};
constexpr RowEntry ROW_ENTRIES[] = {
    {"gt_boxes", &DatasetItem::gt_boxes, &Batch::gt_boxes},
    {"gt_cls", &DatasetItem::gt_cls, &Batch::gt_cls},
    {"gt_ignore", &DatasetItem::gt_ignore, &Batch::gt_ignore},
    {"gt_kpts", &DatasetItem::gt_kpts, &Batch::gt_kpts},
    {"kpt_valid", &DatasetItem::kpt_valid, &Batch::kpt_valid},
    {"gt_masks", &DatasetItem::gt_masks, &Batch::gt_masks},
    {"mask_valid", &DatasetItem::mask_valid, &Batch::mask_valid},
    {"gt_plines", &DatasetItem::gt_plines, &Batch::gt_plines},
    {"pline_valid", &DatasetItem::pline_valid, &Batch::pline_valid},
};

// Returns the tensor as it is; an undefined one raises KeyError with the field's name.
const at::Tensor& required(const at::Tensor& t, std::string_view key) {
  if (!t.defined()) throw KeyError(std::string(key));
  return t;
}

// Every row entry must hold N rows with the batch's trailing dimensions, so
// that the block copies below never read or write outside a tensor.
void check_item(const DatasetItem& item, std::size_t index, const Batch& shape_of) {
  const std::int64_t n = required(item.gt_boxes, "gt_boxes").size(0);
  for (const auto& e : ROW_ENTRIES) {
    const at::Tensor& t = required(item.*e.item, e.name);
    const at::Tensor& dst = shape_of.*e.batch;
    // For gt_kpts the batch shape (B, n_max, K, 3) becomes (n, K, 3): the first axis is replaced
    // by n, the item's full row count, and the padded row axis is removed.
    auto expected = dst.sizes().vec();
    expected[0] = n;
    expected.erase(expected.begin() + 1);  // drop the row axis of the batch
    if (t.sizes().vec() != expected) {
      utils::raise<ValueError>("collate: item {} '{}' has shape {}, expected {}", index, e.name,
                               fmt::join(t.sizes(), "x"), fmt::join(expected, "x"));
    }
  }
  const at::Tensor& img = required(item.img, "img");
  // collate sets shape_of.img to the first image, so every item, that one included, must match its
  // shape and dtype.
  if (shape_of.img.defined() &&
      (img.sizes() != shape_of.img.sizes() || img.scalar_type() != shape_of.img.scalar_type())) {
    utils::raise<ValueError>("collate: item {} 'img' has shape {}, expected {}", index,
                             fmt::join(img.sizes(), "x"), fmt::join(shape_of.img.sizes(), "x"));
  }
  const at::Tensor& tags = required(item.gt_tags, "gt_tags");
  // C is the width collate gave gt_tags, taken from the first item.
  if (tags.dim() != 1 || tags.size(0) != shape_of.gt_tags.size(1)) {
    utils::raise<ValueError>("collate: item {} 'gt_tags' has {} entries, expected {}", index,
                             tags.numel(), shape_of.gt_tags.size(1));
  }
}

at::Tensor flags(const std::vector<DatasetItem>& items, bool DatasetItem::*flag) {
  auto out = at::empty({static_cast<std::int64_t>(items.size())}, at::kBool);
  auto* p = out.data_ptr<bool>();
  for (std::size_t i = 0; i < items.size(); ++i) p[i] = items[i].*flag;
  return out;
}

}  // namespace

namespace detail {

void warn_truncation(std::int64_t n_all) {
  // The increment returns the new value atomically, so no two calls share a count; warnings come
  // at counts 1, 100, 200 and so on.
  const std::int64_t count = ++g_trunc_count;
  if (count == 1 || count % 100 == 0) {
    warn(
        fmt::format("image with {} instances exceeds INSTANCE_CAP={}: ignore rows dropped first, "
                    "then the tail ({} truncated image(s) so far in this process)",
                    n_all, INSTANCE_CAP, count));
  }
}

std::int64_t trunc_count() { return g_trunc_count.load(); }

}  // namespace detail

at::Tensor* Batch::slot(std::size_t i) {
  // at() and to() pair index i with KEYS[i], so this order follows KEYS; i must be below the 17
  // entries.
  at::Tensor* slots[] = {&img,          &gt_boxes,  &gt_cls,   &gt_valid,    &gt_ignore,
                         &gt_kpts,      &kpt_valid, &gt_masks, &mask_valid,  &gt_plines,
                         &pline_valid,  &gt_tags,   &has_rect, &has_polygon, &has_keypoint,
                         &has_polyline, &has_tags};
  return slots[i];
}

const at::Tensor& Batch::at(std::string_view name) const {
  // The loop stops before the last entry of KEYS, which has no slot, so a name matching only that
  // key reaches the KeyError.
  for (std::size_t i = 0; i + 1 < KEYS.size(); ++i) {
    if (KEYS[i] == name) return *const_cast<Batch*>(this)->slot(i);
  }
  throw KeyError(std::string(name));
}

Batch Batch::to(const at::Device& device, bool non_blocking) const {
  Batch out;
  for (std::size_t i = 0; i + 1 < KEYS.size(); ++i) {
    *out.slot(i) = const_cast<Batch*>(this)->slot(i)->to(device, non_blocking);
  }
  out.metas = metas;
  return out;
}

Batch collate(const std::vector<DatasetItem>& items) {
  if (items.empty()) throw ValueError("collate: a batch needs at least one item");
  const auto B = static_cast<std::int64_t>(items.size());

  std::vector<std::int64_t> kept(items.size());
  // n_max starts at 1, so the row axis is never empty: images with 0 and 3 rows give 3, and images
  // with no rows at all give 1, which is pure padding.
  std::int64_t n_max = 1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    kept[i] = std::min(required(items[i].gt_boxes, "gt_boxes").size(0), INSTANCE_CAP);
    n_max = std::max(n_max, kept[i]);
  }

  const DatasetItem& first = items.front();
  // These trailing sizes come from the first item; check_item then holds every item to them.
  const std::int64_t K = required(first.gt_kpts, "gt_kpts").size(1);
  const std::int64_t S = required(first.gt_masks, "gt_masks").size(-1);
  const std::int64_t P = required(first.gt_plines, "gt_plines").size(1);
  const std::int64_t C = required(first.gt_tags, "gt_tags").size(0);

  // Per-row entries are allocated without filling: every image writes its own
  // rows and zeroes only its padding, so each output byte is written once.
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  const auto boolean = at::TensorOptions().dtype(at::kBool);
  Batch b;
  b.gt_boxes = at::empty({B, n_max, 4}, f32);
  b.gt_cls = at::empty({B, n_max}, at::TensorOptions().dtype(at::kLong));
  b.gt_valid = at::zeros({B, n_max}, boolean);
  b.gt_ignore = at::empty({B, n_max}, boolean);
  b.gt_kpts = at::empty({B, n_max, K, 3}, f32);
  b.kpt_valid = at::empty({B, n_max}, boolean);
  b.gt_masks = at::empty({B, n_max, S, S}, at::TensorOptions().dtype(at::kByte));
  b.mask_valid = at::empty({B, n_max}, boolean);
  b.gt_plines = at::empty({B, n_max, P, 2}, f32);
  b.pline_valid = at::empty({B, n_max}, boolean);
  b.gt_tags = at::zeros({B, C}, f32);

  // The first image serves only as check_item's reference and is replaced by the stack once every
  // item passes.
  b.img = required(first.img, "img");  // the reference shape while checking
  std::vector<at::Tensor> images;
  images.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    check_item(items[i], i, b);
    images.push_back(items[i].img);
  }
  b.img = at::stack(images);
  b.has_rect = flags(items, &DatasetItem::has_rect);
  b.has_polygon = flags(items, &DatasetItem::has_polygon);
  b.has_keypoint = flags(items, &DatasetItem::has_keypoint);
  b.has_polyline = flags(items, &DatasetItem::has_polyline);
  b.has_tags = flags(items, &DatasetItem::has_tags);
  b.metas.reserve(items.size());
  for (const auto& item : items) b.metas.push_back(item.meta);

  for (std::size_t i = 0; i < items.size(); ++i) {
    const DatasetItem& item = items[i];
    b.gt_tags[i].copy_(item.gt_tags);
    const std::int64_t n = kept[i];
    // Padding rows n to n_max - 1 get class -1 and zeros elsewhere: n 2 and n_max 5 fill rows 2, 3
    // and 4. gt_valid and gt_tags were zeroed at allocation.
    if (n < n_max) {
      for (const auto& e : ROW_ENTRIES) {
        (b.*e.batch)[i].narrow(0, n, n_max - n).fill_(e.batch == &Batch::gt_cls ? -1 : 0);
      }
    }
    if (n == 0) continue;

    const std::int64_t n_all = item.gt_boxes.size(0);
    at::Tensor rows;  // undefined: the first n rows in input order
    // Only reached over the cap, where n equals INSTANCE_CAP.
    if (n_all > INSTANCE_CAP) {
      detail::warn_truncation(n_all);
      // Ordinary rows first, then ignore rows, each in input order.
      auto order =
          std::get<1>(at::sort(item.gt_ignore.to(at::kByte), c10::optional<bool>(true), /*dim=*/0));
      // A stable ascending sort of the ignore flags as bytes 0 and 1 puts ordinary rows before
      // ignore rows, each in input order, as capped_rows does for dataset items; the first n
      // indices are kept.
      rows = order.narrow(0, 0, n);
    }
    // Without a cut, a plain narrow takes the first n rows; with one, index_select gathers the
    // chosen rows in the same order for every entry.
    auto take = [&](const at::Tensor& t) {
      return rows.defined() ? t.index_select(0, rows) : t.narrow(0, 0, n);
    };
    for (const auto& e : ROW_ENTRIES) {
      (b.*e.batch)[i].narrow(0, 0, n).copy_(take(item.*e.item));
    }
    b.gt_valid[i].narrow(0, 0, n).fill_(true);
  }
  return b;
}

}  // namespace nemrak::data
