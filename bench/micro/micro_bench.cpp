// Micro-benchmarks of the hot loops of a scan: fixups, run-list decoding,
// attribute walks, the dictionary, the cluster usage map and mask matching.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/drive_map.h"
#include "ntfs/ntfs_utils.h"
#include "ntfs/run_list.h"
#include "common/ex_list.h"
#include "recovery/file_mask.h"
#include "support/volume_builder.h"

namespace velmoran {
namespace {

using test::RecordBuilder;

// Built on the first call as a function-local static and shared by every benchmark that reads it.
// A benchmark that alters the bytes must work on its own copy.
const test::Bytes& SampleRecord() {
  static const test::Bytes record = RecordBuilder()
                                        .Resident(0x10, test::Bytes(72), 0)
                                        .FileName(5, u"a fairly ordinary name.docx")
                                        .Resident(0x50, test::Bytes(80), 1)
                                        .NonResident(0x80, test::EncodeRuns({{16, 100000}, {8, 200000}, {4, 0}}), 0, 27,
                                                     100000, 2)
                                        .Build();
  return record;
}

void BM_Fixup(benchmark::State& state) {
  // A copy, because the fixup takes a non-const buffer and the shared sample must stay as built
  // for the other benchmarks.
  test::Bytes record = SampleRecord();
  for (auto _ : state) {
    NTFSUtils::FixupSectorEnds(record, 48, 3);
    benchmark::DoNotOptimize(record.data());
  }
}
BENCHMARK(BM_Fixup);

void BM_RunListDecode(benchmark::State& state) {
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  // The pairs are 1 + i % 7 and 1000 + 37·i, so the first value cycles through 1..7 and the second
  // grows: i = 8 gives (2, 1296).
  for (int i = 0; i < state.range(0); ++i) runs.emplace_back(1 + i % 7, 1000 + i * 37);
  const test::Bytes pairs = test::EncodeRuns(runs);
  auto list = MFTRunList::New();
  for (auto _ : state) {
    // Cleared each time so runs do not pile up across iterations, and every pass decodes the same
    // list from empty.
    list->Clear();
    list->Decompress(pairs);
    benchmark::DoNotOptimize(list->VCNCount());
  }
}
BENCHMARK(BM_RunListDecode)->Arg(1)->Arg(16)->Arg(512);

void BM_AttributeWalk(benchmark::State& state) {
  const test::Bytes& record = SampleRecord();
  for (auto _ : state) {
    PMFTAttributeRecord attr;
    int n = 0;
    // The first call passes true and later ones false, which walks every matching attribute until
    // FindInternal reports no more; n counts them.
    for (bool first = true; NTFSAttribute::FindInternal(first, record, 0, 0, attr); first = false) ++n;
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(NTFSAttribute::GetFileNameAttribute(record, 1).data());
  }
}
BENCHMARK(BM_AttributeWalk);

void BM_DictionaryAddRead(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    // A new dictionary each iteration, so the timing covers building it as well as looking keys
    // up.
    auto dict = ExListBuilder::CreateDictionary(6, sizeof(void*));
    for (std::int64_t k = 0; k < n; ++k) dict->Add(&k, &k);
    std::int64_t found = 0;
    void* v = nullptr;
    // ReadItem's results are summed so the lookups are not optimised away.
    for (std::int64_t k = 0; k < n; ++k) found += dict->ReadItem(&k, &v);
    benchmark::DoNotOptimize(found);
  }
  // Counts n keys per iteration, so the reported rate is per key added and read back.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DictionaryAddRead)->Arg(1000)->Arg(1000000);

void BM_ClusterMap(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    TDriveMap map(n * 16);
    // Each block of 16 clusters has its first 8 marked, and the query below covers whole blocks
    // for every fourth block, so each query spans used and unused clusters.
    for (std::int64_t i = 0; i < n; ++i) map.AddUsing(i * 16, i * 16 + 7, 1, i);
    std::int64_t used = 0;
    for (std::int64_t i = 0; i < n; i += 4) used += map.IsUsed(i * 16, i * 16 + 15, 0, i);
    benchmark::DoNotOptimize(used);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ClusterMap)->Arg(100000);

void BM_MaskMatch(benchmark::State& state) {
  const TFileMask star(u"*.*"), txt(u"*report*[0-9].TXT");
  const std::u16string names[] = {u"README", u"Quarterly report 2024-3.txt", u"photo.jpg", u"a.b.c.d.e"};
  for (auto _ : state)
    for (const auto& n : names) {
      benchmark::DoNotOptimize(star.Matches(n));
      benchmark::DoNotOptimize(txt.Matches(n));
    }
}
BENCHMARK(BM_MaskMatch);

} // namespace
} // namespace velmoran

BENCHMARK_MAIN();
