// Label resolution runs once per label occurrence of every annotation file.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nemrak/data/taxonomy.hpp"

namespace {

using nemrak::data::Taxonomy;

// Fifty categories class_0 to class_49, each with a single alias "Alias i".
Taxonomy bench_taxonomy() {
  Taxonomy::json cats = Taxonomy::json::array();
  for (int i = 0; i < 50; ++i)
    cats.push_back(
        {{"name", "class_" + std::to_string(i)}, {"aliases", {"Alias " + std::to_string(i)}}});
  return Taxonomy(Taxonomy::json{{"categories", cats}}, true);
}

// Each iteration resolves the next label, cycling through the given list.
void BM_CategoryId(benchmark::State& state, std::vector<std::string> labels) {
  const Taxonomy tax = bench_taxonomy();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tax.category_id(labels[i]));
    i = (i + 1) % labels.size();
  }
}

BENCHMARK_CAPTURE(BM_CategoryId, ascii_key,
                  std::vector<std::string>{"class_7", "alias 12", "class_49"});
// The same three labels with changed letter case and added leading or trailing spaces.
BENCHMARK_CAPTURE(BM_CategoryId, ascii_mixed_case,
                  std::vector<std::string>{" Class_7", "ALIAS 12 ", "Class_49"});
// Labels that are not plain ASCII, none of them a category name or alias above.
BENCHMARK_CAPTURE(BM_CategoryId, non_ascii, std::vector<std::string>{"Ünknown", "ÉCOLE", "straße"});

}  // namespace

BENCHMARK_MAIN();
