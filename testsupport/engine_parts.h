#pragma once
#include <functional>
#include <memory>
#include <utility>

#include "browse/video_browse_internal.h"
#include "share/video_share_internal.h"
#include "testsupport/fake_faldeno.h"
#include "testsupport/fake_video_source.h"

// Collaborators for engines built on the fakes. The fakes must outlive the
// engine (which owns the fake encoder or decoder made from `codec`); a null
// fake stands for a part that could not be had (the engine then refuses what
// needs it), and its release function is not set.
namespace vantrel::testing {

// The fake codec, a real frame queue and a reassembly state of the engine's own.
inline BrowseCollaborators FakeBrowseParts(FakeFaldeno* codec) {
    BrowseCollaborators parts;
    parts.pAssembler = std::make_shared<vantrel::protocol::CFragmentAssembler>();
    if (codec != nullptr) parts.pDecoder = codec->MakeDecoder();
    parts.makeFrameQueue = []() -> std::unique_ptr<IVideoFrameQueue> {
        return CVideoFrameQueue::Create();
    };
    return parts;
}

// The fake codec and capture source, with the given window-owner query and
// load monitor platform.
inline ShareCollaborators FakeShareParts(
    FakeFaldeno* codec, FakeVideoSource* source,
    std::function<bool(std::uintptr_t, std::uint32_t*)> queryWindowOwner,
    CpuUsageMonitorPlatform loadMonitor) {
    ShareCollaborators parts;
    if (codec != nullptr) parts.pEncoder = codec->MakeEncoder();
    parts.pVideoSource = source;
    parts.pCaptureQuiet = source;  // promises nothing until a test sets its `quiet`
    if (source != nullptr) parts.destroyVideoSource = source->Destroyer();
    parts.queryWindowOwner = std::move(queryWindowOwner);
    parts.loadMonitor = std::move(loadMonitor);
    return parts;
}

}  // namespace vantrel::testing
