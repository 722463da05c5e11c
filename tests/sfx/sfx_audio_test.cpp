// Loading the clips into the audio output (on OpenAL's null driver): every embedded clip
// loads; a clip that is missing or not a sound fails the whole load with its name.
#include "sfx/sfx_audio.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sorvane_assets.h"

namespace sorvane {
namespace {

const unsigned char NOT_A_SOUND[] = "OggS but not really a Vorbis stream at all";

std::span<const unsigned char> without_thunder(std::string_view path) {
  if (path == SFX_EXTRA_CLIP) return {};
  return assets::embedded_file(path);
}

std::span<const unsigned char> broken_liquid_impact(std::string_view path) {
  if (path == IMPACT_CLIPS[2]) return {NOT_A_SOUND, sizeof NOT_A_SOUND};
  return assets::embedded_file(path);
}

TEST(SoundLoading, EveryClipLoadsAndAnyBadOneFailsTheLoad) {
  Result<std::shared_ptr<SfxAudio>> good = load_sfx_audio(&assets::embedded_file);
  ASSERT_TRUE(good.ok()) << good.error();
  // Requests on a loaded output go through, out-of-range slots included.
  const AudioRequest requests[] = {{AudioOp::play, 0, 0.5f, true},
                                   {AudioOp::set_volume, 0, 2.0f, false},
                                   {AudioOp::stop, 0, 0.0f, false},
                                   {AudioOp::play, 200, 1.0f, false}};
  send_audio_requests(**good, requests);

  const Result<std::shared_ptr<SfxAudio>> missing = load_sfx_audio(&without_thunder);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing sound clip sounds/thunder.ogg");

  const Result<std::shared_ptr<SfxAudio>> broken = load_sfx_audio(&broken_liquid_impact);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("could not decode sounds/impact_liquid.ogg", 0), 0u)
      << broken.error();
}

}  // namespace
}  // namespace sorvane
