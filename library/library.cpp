#include "library/library.h"

#include <memory>
#include <mutex>
#include <new>

#include "browse/browse_settings.h"
#include "capture/recorder_source_internal.h"
#include "codec/faldeno.h"
#include "codec/faldeno_internal.h"
#include "platform/window_owner.h"
#include "share/share_recovery.h"
#include "share/share_settings.h"

namespace {

// The level FaldenoSetLogLevel sets, followed by every codec object made here.
const std::shared_ptr<vantrel::CFaldenoLogLevel>& ProcessLogLevel() {
    static const auto level = std::make_shared<vantrel::CFaldenoLogLevel>();
    return level;
}

// The reassembly state of the library's viewing engines: process-wide, kept
// across VEBrowseBegin, VEBrowseEnd, construction and Release.
const std::shared_ptr<vantrel::protocol::CFragmentAssembler>& ProcessAssembler() {
    static const auto assembler = std::make_shared<vantrel::protocol::CFragmentAssembler>();
    return assembler;
}

// The engines behind Instance. Not guarded: the caller makes Instance and
// Release on one thread.
CVideoShare* s_pShareEngine = nullptr;
CVideoBrowse* s_pBrowseEngine = nullptr;

// The object behind IRtFaldeno::Instance.
std::mutex s_csFaldeno;
vantrel::CRtFaldeno* s_pFaldeno = nullptr;  // Guarded by s_csFaldeno.
int s_nFaldenoRefs = 0;                     // Guarded by s_csFaldeno.

}  // namespace

ShareCollaborators LibraryShareCollaborators() {
    ShareCollaborators parts;
    vantrel::FaldenoEncoderOptions options;
    // The capture source compares rows itself and reports what changed.
    options.changeCheck = vantrel::FaldenoChangeCheck::kTrust;
    options.logLevel = ProcessLogLevel();
    // The host's refinement settings, read whenever the engine sets the encoder up.
    options.readRefinement = [] {
        vantrel::FaldenoRefinement refinement;
        refinement.enabled = vantrel::share::GetRefinement();
        refinement.settleMs = vantrel::share::GetRefinementSettleMs();
        return refinement;
    };
    // The host's recovery setting, read likewise.
    options.readRecovery = [] { return vantrel::share::GetRecovery(); };
    parts.pEncoder.reset(new (std::nothrow) vantrel::CFaldenoEncoder(std::move(options)));
    parts.pVideoSource = IRecorderVideoSource::Create(0, 0);
    parts.destroyVideoSource = [] { IRecorderVideoSource::Destroy(0); };
    // Create's object is the library's capture source, which can tell a still screen.
    parts.pCaptureQuiet = static_cast<vantrel::quimbro::CRecorderVideoSource*>(parts.pVideoSource);
    parts.queryWindowOwner = &vantrel::platform::GetWindowProcessId;
    parts.loadMonitor = CpuUsageMonitorPlatform::Default();
    parts.readSettings = [] {
        ShareSettings settings;
        settings.loadLimit = vantrel::share::GetLoadLimit();
        settings.keyFrameIntervalMs = vantrel::share::GetKeyFrameInterval();
        settings.maxBitrateKbps = vantrel::share::GetMaxBitrate();
        return settings;
    };
    parts.readReceiverBitrate = &vantrel::share::GetReceiverBitrate;
    return parts;
}

BrowseCollaborators LibraryBrowseCollaborators() {
    BrowseCollaborators parts;
    vantrel::FaldenoDecoderOptions options;
    options.logLevel = ProcessLogLevel();
    // Decodes on after a loss, so a recovery frame gives a picture; what the
    // loss damaged is refused still (and the engine checks the frame numbers).
    options.recovery = true;
    parts.pDecoder.reset(new (std::nothrow) vantrel::CFaldenoDecoder(std::move(options)));
    parts.pAssembler = ProcessAssembler();
    parts.makeFrameQueue = []() -> std::unique_ptr<IVideoFrameQueue> {
        return CVideoFrameQueue::Create();
    };
    parts.readSettings = [] {
        BrowseSettings settings;
        settings.presentationIntervalMs = vantrel::browse::GetPresentationInterval();
        settings.frameQueueLimit = vantrel::browse::GetFrameQueueLimit();
        return settings;
    };
    return parts;
}

IVideoEngineShare* IVideoEngineShare::Instance() {
    // The parts are taken only once the engine's memory is there.
    if (s_pShareEngine == nullptr)
        s_pShareEngine = new (std::nothrow) CVideoShare(LibraryShareCollaborators());
    return s_pShareEngine;
}

void IVideoEngineShare::Release() {
    if (s_pShareEngine == nullptr) return;
    delete s_pShareEngine;
    s_pShareEngine = nullptr;
}

IVideoEngineBrowse* IVideoEngineBrowse::Instance() {
    // The parts are taken only once the engine's memory is there.
    if (s_pBrowseEngine == nullptr)
        s_pBrowseEngine = new (std::nothrow) CVideoBrowse(LibraryBrowseCollaborators());
    return s_pBrowseEngine;
}

void IVideoEngineBrowse::Release() {
    if (s_pBrowseEngine == nullptr) return;
    delete s_pBrowseEngine;
    s_pBrowseEngine = nullptr;
}

IRtFaldeno* IRtFaldeno::Instance() {
    std::lock_guard<std::mutex> lock(s_csFaldeno);
    if (s_pFaldeno == nullptr) {
        vantrel::FaldenoEncoderOptions encoder;
        encoder.logLevel = ProcessLogLevel();
        vantrel::FaldenoDecoderOptions decoder;
        decoder.logLevel = ProcessLogLevel();
        s_pFaldeno = new (std::nothrow) vantrel::CRtFaldeno(encoder, decoder);
        if (s_pFaldeno == nullptr) return nullptr;
    }
    ++s_nFaldenoRefs;
    return s_pFaldeno;
}

void IRtFaldeno::Release() {
    vantrel::CRtFaldeno* last = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_csFaldeno);
        if (s_nFaldenoRefs == 0) return;  // unmatched Release: nothing to drop
        if (--s_nFaldenoRefs == 0) {
            last = s_pFaldeno;
            s_pFaldeno = nullptr;
        }
    }
    delete last;
}

namespace vantrel {

void FaldenoSetLogLevel(int level) {
    ProcessLogLevel()->Set(level);
}

}  // namespace vantrel
