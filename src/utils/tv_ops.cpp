#include "nemrak/utils/tv_ops.hpp"

#include <dlfcn.h>

#include <string>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>

#include "nemrak/utils/check.hpp"

namespace nemrak::utils {
namespace detail {

// The library registers its operators with libtorch's dispatcher when it is
// loaded; it is never unloaded, so the registrations live for the process.
void load_torchvision() {
  static const bool loaded = [] {
    if (dlopen(NEMRAK_TORCHVISION_LIB, RTLD_NOW | RTLD_LOCAL) == nullptr) {
      const char* why = dlerror();
      raise<OSError>("cannot load torchvision operators from {}: {}", NEMRAK_TORCHVISION_LIB,
                     why ? why : "unknown error");
    }
    return true;
  }();
  (void)loaded;
}

template <class Signature>
c10::TypedOperatorHandle<Signature> find_op(const char* name) {
  load_torchvision();
  return c10::Dispatcher::singleton().findSchemaOrThrow(name, "").typed<Signature>();
}

using NmsFn = at::Tensor(const at::Tensor&, const at::Tensor&, double);
using RoiAlignFn = at::Tensor(const at::Tensor&, const at::Tensor&, double, std::int64_t,
                              std::int64_t, std::int64_t, bool);

// Above this many box coordinates torchvision suppresses class by class instead
// of offsetting the classes apart (CPU and GPU limits differ).
constexpr std::int64_t CPU_TRICK_LIMIT = 4000;
constexpr std::int64_t GPU_TRICK_LIMIT = 20000;

// Moves every group to its own disjoint coordinate range, then one nms pass.
// The range is measured from the smallest coordinate, so negative boxes of one
// group can never reach into another (IoU does not change under a shift).
at::Tensor batched_nms_offset(const at::Tensor& boxes, const at::Tensor& scores,
                              const at::Tensor& idxs, double iou_threshold) {
  if (boxes.numel() == 0) return at::empty({0}, boxes.options().dtype(at::kLong));
  const at::Tensor min_coordinate = boxes.min();
  const at::Tensor span = boxes.max() - min_coordinate + 1;
  const at::Tensor offsets = idxs.to(boxes.options()) * span - min_coordinate;
  return nms(boxes + offsets.unsqueeze(1), scores, iou_threshold);
}

at::Tensor batched_nms_per_group(const at::Tensor& boxes, const at::Tensor& scores,
                                 const at::Tensor& idxs, double iou_threshold) {
  at::Tensor keep_mask = at::zeros_like(scores, scores.options().dtype(at::kBool));
  const at::Tensor groups = std::get<0>(at::_unique(idxs));
  for (std::int64_t g = 0; g < groups.size(0); ++g) {
    const at::Tensor members = at::nonzero(idxs == groups[g]).squeeze(1);
    const at::Tensor kept =
        nms(boxes.index_select(0, members), scores.index_select(0, members), iou_threshold);
    keep_mask.index_fill_(0, members.index_select(0, kept), true);
  }
  const at::Tensor keep = at::nonzero(keep_mask).squeeze(1);
  const at::Tensor order = std::get<1>(scores.index_select(0, keep).sort(
      /*stable=*/c10::optional<bool>(true), 0, /*descending=*/true));
  return keep.index_select(0, order);
}

}  // namespace detail

at::Tensor nms(const at::Tensor& boxes, const at::Tensor& scores, double iou_threshold) {
  static const auto op = detail::find_op<detail::NmsFn>("torchvision::nms");
  return op.call(boxes, scores, iou_threshold);
}

at::Tensor batched_nms(const at::Tensor& boxes, const at::Tensor& scores, const at::Tensor& idxs,
                       double iou_threshold) {
  const std::int64_t limit =
      boxes.device().is_cpu() ? detail::CPU_TRICK_LIMIT : detail::GPU_TRICK_LIMIT;
  if (boxes.numel() > limit) {
    return detail::batched_nms_per_group(boxes, scores, idxs, iou_threshold);
  }
  return detail::batched_nms_offset(boxes, scores, idxs, iou_threshold);
}

at::Tensor roi_align(const at::Tensor& input, const at::Tensor& rois,
                     std::array<std::int64_t, 2> output_size, const RoiAlignOptions& options) {
  static const auto op = detail::find_op<detail::RoiAlignFn>("torchvision::roi_align");
  NEMRAK_CHECK(input.dim() == 4, ValueError,
               "roi_align: input must be (N, C, H, W), got {} dimensions", input.dim());
  if (rois.dim() != 2 || rois.size(1) != 5) {
    throw ValueError("roi_align: rois must be (K, 5)");
  }
  // The kernel reads the image of each row without a bounds check.
  if (rois.size(0) > 0) {
    const at::Tensor batch = rois.select(1, 0);
    NEMRAK_CHECK(((batch >= 0) & (batch < input.size(0))).all().item<bool>(), IndexError,
                 "roi_align: batch index out of range for input with batch size {}", input.size(0));
  }
  return op.call(input, rois, options.spatial_scale, output_size[0], output_size[1],
                 options.sampling_ratio, options.aligned);
}

}  // namespace nemrak::utils
