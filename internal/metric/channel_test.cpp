#include "metric/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stop_token>
#include <vector>

#include "metric/arith.h"
#include "metric/gauss.h"

namespace metric::detail {
namespace {

std::vector<float> randomPlane(int64_t w, int64_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> p(static_cast<size_t>(w * h));
  for (float& v : p) v = dist(rng);
  return p;
}

// The statistic q of a and b, blurred as a whole plane.
std::vector<float> blurredWhole(int q, const std::vector<float>& a, const std::vector<float>& b, int64_t w,
                                int64_t h) {
  std::vector<float> in(a.size()), tmp(a.size()), out(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    switch (q) {
      case kMu1: in[i] = a[i]; break;
      case kS11: in[i] = mul(a[i], a[i]); break;
      case kMu2: in[i] = b[i]; break;
      case kS22: in[i] = mul(b[i], b[i]); break;
      default: in[i] = mul(a[i], b[i]); break;
    }
  }
  gauss().blurPlane(in.data(), tmp.data(), out.data(), w, h);
  return out;
}

bool sameBits(const channelSums& x, const channelSums& y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Streaming a band at a time gives the blurred planes of the whole-plane
// blur to the bit, and sums that do not depend on the band height: bands
// shorter than the filter's reach, bands that do not divide the height, a
// single band taller than the image.
TEST(ChannelStreamTest, BandsChangeNoValue) {
  struct size {
    int64_t w, h;
  };
  for (size sz : {size{8, 8}, size{37, 29}, size{150, 97}, size{40, 700}, size{300, 130}}) {
    const std::vector<float> a = randomPlane(sz.w, sz.h, 1);
    const std::vector<float> b = randomPlane(sz.w, sz.h, 2);
    const auto n = static_cast<size_t>(sz.w * sz.h);
    std::vector<channelSums> sums;
    for (int64_t band : {8, 16, 24, 64, 1024}) {
      floatArena arena(channelStream::floats(sz.w, sz.h, band) + 5 * arenaSlice(n));
      channelStream stream(arena, sz.w, sz.h, band);
      keptPlanes kept{};
      for (float*& plane : kept) plane = arena.take(n);
      // The reference's statistics kept, then the rest summed against them.
      stream.run(a.data(), a.data(), sz.w, sz.h, kMu1, kMu2, kept, false);
      const keptPlanes reference = {kept[kMu1], kept[kS11], nullptr, nullptr, nullptr};
      sums.push_back(stream.run(a.data(), b.data(), sz.w, sz.h, kMu2, kBlurredCount, reference, true));
      // And every statistic into a kept plane, to compare with whole planes.
      stream.run(a.data(), b.data(), sz.w, sz.h, kMu1, kBlurredCount, kept, false);
      for (int q = 0; q < kBlurredCount; ++q) {
        const std::vector<float> want = blurredWhole(q, a, b, sz.w, sz.h);
        EXPECT_EQ(std::memcmp(kept[static_cast<size_t>(q)], want.data(), n * sizeof(float)), 0)
            << sz.w << "x" << sz.h << " band " << band << " statistic " << q;
      }
    }
    for (const channelSums& s : sums) EXPECT_TRUE(sameBits(s, sums[0])) << sz.w << "x" << sz.h;
    EXPECT_GT(sums[0].ssim, 0);
    EXPECT_GT(sums[0].artifact + sums[0].detail, 0);
  }
}

// One stream serves every smaller scale after the first, and a second run
// at a size starts from a clean filter state.
TEST(ChannelStreamTest, ReusedForSmallerPlanes) {
  const std::vector<float> a = randomPlane(64, 48, 3);
  const std::vector<float> b = randomPlane(64, 48, 4);
  floatArena fresh(channelStream::floats(64, 48));
  const channelSums want = channelStream(fresh, 64, 48).run(a.data(), b.data(), 64, 48, kMu1, kBlurredCount, {}, true);

  const std::vector<float> big = randomPlane(200, 160, 5);
  floatArena arena(channelStream::floats(200, 160));
  channelStream stream(arena, 200, 160);
  stream.run(big.data(), big.data(), 200, 160, kMu1, kBlurredCount, {}, true);
  for (int i = 0; i < 2; ++i) {
    const channelSums got = stream.run(a.data(), b.data(), 64, 48, kMu1, kBlurredCount, {}, true);
    EXPECT_TRUE(sameBits(got, want)) << i;
  }
}

// Channels run together give what each gives run alone: the kept planes
// and the sums, the reference's statistics kept or not, in many bands or
// in one.
TEST(ChannelStreamTest, ChannelsTogetherAsAlone) {
  constexpr int64_t w = 150, h = 97, C = 3;
  const auto n = static_cast<size_t>(w * h);
  std::vector<std::vector<float>> as, bs;
  for (unsigned c = 0; c < C; ++c) {
    as.push_back(randomPlane(w, h, 10 + c));
    bs.push_back(randomPlane(w, h, 20 + c));
  }
  for (int64_t band : {8, 16, 128}) {
    floatArena arena(C * channelStream::floats(w, h, band) + 2 * C * kBlurredCount * arenaSlice(n));
    std::vector<channelStream> streams;
    for (int64_t c = 0; c < C; ++c) streams.emplace_back(arena, w, h, band);
    std::vector<keptPlanes> alone(C), together(C);
    for (auto* planes : {&alone, &together}) {
      for (keptPlanes& kept : *planes) {
        for (float*& plane : kept) plane = arena.take(n);
      }
    }
    auto planesOf = [&](int64_t c, const keptPlanes& kept) {
      return channelPlanes{as[static_cast<size_t>(c)].data(), bs[static_cast<size_t>(c)].data(), kept};
    };
    auto reference = [](const keptPlanes& k) { return keptPlanes{k[kMu1], k[kS11], nullptr, nullptr, nullptr}; };
    // The reference's statistics kept, then the rest summed against them,
    // then every statistic summed, and every statistic kept.
    struct pass {
      int first, last;
      bool sums, keepAll;
    };
    for (const pass& p : {pass{kMu1, kMu2, false, true}, pass{kMu2, kBlurredCount, true, false},
                          pass{kMu1, kBlurredCount, true, false}, pass{kMu1, kBlurredCount, false, true}}) {
      std::vector<channelSums> want(C), got(C);
      std::vector<channelPlanes> planes;
      for (int64_t c = 0; c < C; ++c) {
        const auto ci = static_cast<size_t>(c);
        const keptPlanes keptAlone = p.keepAll ? alone[ci] : p.first == kMu2 ? reference(alone[ci]) : keptPlanes{};
        want[ci] = streams[ci].run(as[ci].data(), bs[ci].data(), w, h, p.first, p.last, keptAlone, p.sums);
        planes.push_back(planesOf(c, p.keepAll ? together[ci] : p.first == kMu2 ? reference(together[ci])
                                                                                : keptPlanes{}));
      }
      EXPECT_TRUE(channelStream::runTogether(streams, planes, w, h, p.first, p.last, p.sums, got));
      for (int64_t c = 0; c < C; ++c) {
        const auto ci = static_cast<size_t>(c);
        EXPECT_TRUE(sameBits(got[ci], want[ci])) << "band " << band << " channel " << c << " from " << p.first;
        if (!p.keepAll) continue;
        for (int q = p.first; q < p.last; ++q) {
          const auto qi = static_cast<size_t>(q);
          EXPECT_EQ(std::memcmp(together[ci][qi], alone[ci][qi], n * sizeof(float)), 0)
              << "band " << band << " channel " << c << " statistic " << q;
        }
      }
    }
  }
}

// A run whose stop is requested takes no band and says so.
TEST(ChannelStreamTest, AStoppedRunTakesNoBand) {
  constexpr int64_t w = 64, h = 40;
  const auto n = static_cast<size_t>(w * h);
  const std::vector<float> a = randomPlane(w, h, 1), b = randomPlane(w, h, 2);
  floatArena arena(channelStream::floats(w, h) + arenaSlice(n));
  std::vector<channelStream> streams;
  streams.emplace_back(arena, w, h);
  keptPlanes kept{};
  kept[kMu1] = arena.take(n);
  std::fill_n(kept[kMu1], n, -1.0f);
  const channelPlanes planes{a.data(), b.data(), kept};
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(channelStream::runTogether(streams, std::span<const channelPlanes>(&planes, 1), w, h, kMu1, kS11,
                                          false, {}, stop.get_token()));
  EXPECT_TRUE(std::all_of(kept[kMu1], kept[kMu1] + n, [](float v) { return v == -1.0f; })) << "no row was blurred";
}

}  // namespace
}  // namespace metric::detail
