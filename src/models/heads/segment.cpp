/*
 * Builds the prototype network: three conv-BN-SiLU blocks of PROTO_HIDDEN channels and a 1x1 conv
 * map the c2 feature to n_protos maps of the same height and width.
 */
#include "nemrak/models/heads/segment.hpp"

#include <torch/nn/modules/conv.h>

#include "nemrak/models/heads/detect.hpp"

namespace nemrak::models::heads {
namespace detail {
constexpr std::int64_t PROTO_HIDDEN = 64;
}  // namespace detail

ProtoNetImpl::ProtoNetImpl(const ProtoNetOptions& options) : options(options) { reset(); }

void ProtoNetImpl::reset() {
  constexpr std::int64_t h = detail::PROTO_HIDDEN;
  net = register_module(
      "net",
      torch::nn::Sequential(ConvBNSiLU(options.c_in, h), ConvBNSiLU(h, h), ConvBNSiLU(h, h),
                            torch::nn::Conv2d(torch::nn::Conv2dOptions(h, options.n_protos, 1))));
}

at::Tensor ProtoNetImpl::forward(const at::Tensor& c2) { return net->forward(c2); }

}  // namespace nemrak::models::heads
