#pragma once
// Internals of the training dataset that tests reach.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "nemrak/data/dataset.hpp"

namespace nemrak::data::detail {

// The sample of a record: its instances and tags on the given RGB image.
Sample make_sample(const ImageRecord& record, cv::Mat rgb, std::int64_t num_tags);
// Row order of an image with more than `cap` instances: ordinary rows first,
// then ignore rows, each in input order, cut to `cap`.
std::vector<std::size_t> capped_rows(const std::vector<SampleInstance>& instances,
                                     std::int64_t cap);
// DatasetItem rows from a sample already on the size x size canvas, at most
// INSTANCE_CAP of them (a cut is counted as a truncated image).
DatasetItem make_item(const Sample& sample, const Provides& provides, Meta meta, int size,
                      std::int64_t num_kpts, int pline_n);

}  // namespace nemrak::data::detail
