// The audio output of the sound effects: every clip decoded once at start-up into its own
// slot, then play, stop and set-volume requests carried out by the window library's audio,
// which mixes on its own thread.
//
// Without a usable audio device loading fails, the caller prints "SFX unavailable: {}" and
// the program goes on silent. The audio headers stay in the .cpp: callers hold the output
// by pointer.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "sfx/sfx_update.h"

namespace sorvane {

struct SfxAudio;

// Finds an embedded file by its path ("sounds/gas.ogg"); empty when there is none.
using ClipLookup = std::span<const unsigned char> (*)(std::string_view path);

// Decodes every slot's clip (ambient layers, thunder, each voice's own impact clips). The
// first clip that fails ends the load, releasing what was loaded, with the reason.
Result<std::shared_ptr<SfxAudio>> load_sfx_audio(ClipLookup lookup);

// Carries out the requests in order. A failed request is the audio layer's to report.
void send_audio_requests(SfxAudio& audio, std::span<const AudioRequest> requests);

}  // namespace sorvane
