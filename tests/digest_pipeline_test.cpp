// Digests of a stream on threads of their own: the same digests as in one
// piece, however the stream is cut; the sink gets the stream as it was;
// a lane's failure stops the stream.
#include "tuf/digest_pipeline.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace vandrel::tuf {
namespace {

DigestPipeline::Hashers both() {
  DigestPipeline::Hashers h;
  h.emplace_back("sha256", make_hasher("sha256"));
  h.emplace_back("sha512", make_hasher("sha512"));
  return h;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(DigestPipeline, SameDigestsAsInOnePieceHoweverTheStreamIsCut) {
  constexpr std::size_t kBlock = 1 << 20;
  const std::string data = random_bytes(9 * kBlock + 123);
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, data.size()}) {
    const std::string_view whole(data.data(), size);
    for (std::size_t chunk : {std::size_t{1} << 14, std::size_t{4093}, kBlock, data.size()}) {
      if (size > 2 * kBlock && chunk < 4096) continue;  // enough small cuts above
      DigestPipeline p(both());
      for (std::size_t at = 0; at < size; at += chunk) p.update(whole.substr(at, chunk));
      auto digests = p.finish();
      ASSERT_EQ(digests.size(), 2u);
      EXPECT_EQ(digests[0],
                (std::pair<std::string, std::string>{"sha256", hex_digest("sha256", whole)}))
          << size << " bytes in pieces of " << chunk;
      EXPECT_EQ(digests[1],
                (std::pair<std::string, std::string>{"sha512", hex_digest("sha512", whole)}))
          << size << " bytes in pieces of " << chunk;
    }
  }
}

TEST(DigestPipeline, EndsWithoutFinishAndPassesOnAHashersFailure) {
  {
    DigestPipeline p(both());
    p.update(random_bytes(3 << 20));
  }  // a download broken off: the threads end
  struct Failing final : Hasher {
    void update(std::string_view) override { throw std::runtime_error("device gone"); }
    std::string hex_digest() override { return {}; }
  };
  DigestPipeline::Hashers h = both();
  h.emplace_back("broken", std::make_unique<Failing>());
  DigestPipeline p(std::move(h));
  // More than the blocks in flight: update() itself learns of the failure.
  EXPECT_THROW(p.update(random_bytes(20 << 20)), std::runtime_error);

  DigestPipeline small(both(), [](std::string_view) { throw std::runtime_error("disk full"); });
  small.update("a few bytes");  // less than a block: nothing handed on yet
  EXPECT_THROW(small.finish(), std::runtime_error);
}

TEST(DigestPipeline, HandsTheWholeStreamToItsSinkInOrder) {
  const std::string data = random_bytes((5 << 20) + 77);
  std::string copied;
  DigestPipeline p(both(), [&copied](std::string_view chunk) { copied.append(chunk); });
  for (std::size_t at = 0; at < data.size(); at += 20000) p.update(data.substr(at, 20000));
  auto digests = p.finish();
  EXPECT_EQ(copied, data);        // finish() has joined the sink's thread
  ASSERT_EQ(digests.size(), 2u);  // the sink has no digest
  EXPECT_EQ(digests[1].second, hex_digest("sha512", data));
}

}  // namespace
}  // namespace vandrel::tuf
