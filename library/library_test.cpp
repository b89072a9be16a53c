// The composition root: the static factories of the installed interfaces
// hand out the library's objects, on its real parts.
#include "library/library.h"

#include <gtest/gtest.h>

#include <vector>

#include "browse/IVideoEngineBrowse.h"
#include "codec/faldeno.h"
#include "codec/faldeno_internal.h"
#include "contracts/IRtFaldeno.h"
#include "share/IVideoEngineShare.h"
#include "testsupport/synthetic_pictures.h"

namespace vantrel {
namespace {

using testing::MakeScene;
using testing::Scene;
using Bytes = std::vector<unsigned char>;

struct EncodedFrame {
    Bytes data;
    bool key;
};

EncodedFrame EncodeOne(IRtFaldeno& codec, const Bytes& picture) {
    unsigned char* data = nullptr;
    int length = -1, key = -1;
    const int rc = codec.Encode(&data, &length, &key, picture.data(), 0, 0);
    EXPECT_EQ(rc, 0);
    if (rc != 0 || length <= 0) return {{}, false};
    return {Bytes(data, data + length), key != 0};
}

// Instance makes the library's engine, on the library's own parts, and hands
// out that one until Release; Release without an engine does nothing.
TEST(EngineInstanceTest, IVideoEngineShareInstanceIsOneEngineUntilRelease) {
    IVideoEngineShare* engine = IVideoEngineShare::Instance();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(IVideoEngineShare::Instance(), engine);
    IVideoEngineShare::Release();
    IVideoEngineShare::Release();
    IVideoEngineShare* again = IVideoEngineShare::Instance();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(IVideoEngineShare::Instance(), again);
    IVideoEngineShare::Release();
}

// Instance makes the library's engine, on the library's own parts, and hands
// out that one until Release; Release without an engine does nothing.
TEST(EngineInstanceTest, IVideoEngineBrowseInstanceIsOneEngineUntilRelease) {
    IVideoEngineBrowse* engine = IVideoEngineBrowse::Instance();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(IVideoEngineBrowse::Instance(), engine);
    IVideoEngineBrowse::Release();
    IVideoEngineBrowse::Release();
    IVideoEngineBrowse* again = IVideoEngineBrowse::Instance();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(IVideoEngineBrowse::Instance(), again);
    IVideoEngineBrowse::Release();
}

TEST(LibraryCodecTest, InstanceIsSharedAndReferenceCounted) {
    IRtFaldeno* a = IRtFaldeno::Instance();
    IRtFaldeno* b = IRtFaldeno::Instance();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    IRtFaldeno::Release();
    // Still alive for the second holder: its encoder works.
    Bytes picture;
    MakeScene(Scene::kStaticDesktop, 0, 32, 64, 48, picture);
    ASSERT_EQ(b->Init(1, 32, 30, 5, 64, 48), 0);
    EXPECT_TRUE(EncodeOne(*b, picture).key);
    IRtFaldeno::Release();
    IRtFaldeno::Release();  // unmatched: harmless
    IRtFaldeno* c = IRtFaldeno::Instance();
    ASSERT_NE(c, nullptr);
    IRtFaldeno::Release();
}

TEST(LibraryCodecTest, LogLevelReachesTheLibrarysCodecObjectsAndIsClamped) {
    // Set before and after the object is made and set up: each Init or Encode
    // applies the level of that moment.
    FaldenoSetLogLevel(kFaldenoLogError);
    IRtFaldeno* codec = IRtFaldeno::Instance();
    ASSERT_NE(codec, nullptr);
    auto& library = static_cast<CRtFaldeno&>(*codec);
    ASSERT_EQ(codec->Init(1, 24, 30, 5, 64, 48), 0);
    ASSERT_EQ(codec->Init(0, 24, 30, 0, 64, 48), 0);
    EXPECT_EQ(library.Encoder().AppliedLogLevel(), kFaldenoLogError);
    EXPECT_EQ(library.Decoder().AppliedLogLevel(), kFaldenoLogError);
    Bytes picture;
    MakeScene(Scene::kStaticDesktop, 0, 24, 64, 48, picture);
    FaldenoSetLogLevel(1000);
    const EncodedFrame first = EncodeOne(*codec, picture);
    EXPECT_TRUE(first.key);
    EXPECT_EQ(library.Encoder().AppliedLogLevel(), kFaldenoLogDebug);
    FaldenoSetLogLevel(-5);
    unsigned char* out = nullptr;
    int length = 0, extra = 0;
    EXPECT_EQ(codec->Decode(&out, &length, &extra, first.data.data(),
                            static_cast<int>(first.data.size()), 1),
              0);
    EXPECT_GT(length, 0);
    EXPECT_EQ(library.Decoder().AppliedLogLevel(), kFaldenoLogQuiet);
    IRtFaldeno::Release();
    FaldenoSetLogLevel(kFaldenoLogQuiet);
}

TEST(LibraryPartsTest, EachEngineGetsAnEncoderOrDecoderOfItsOwn) {
    ShareCollaborators share = LibraryShareCollaborators();
    ASSERT_NE(share.pEncoder, nullptr);
    ASSERT_NE(share.pVideoSource, nullptr);
    BrowseCollaborators browse = LibraryBrowseCollaborators();
    ASSERT_NE(browse.pDecoder, nullptr);
    // The process-wide reassembly state is the same for every viewing engine.
    EXPECT_EQ(LibraryBrowseCollaborators().pAssembler, browse.pAssembler);
    // The share encoder trusts the capture source's rectangles: a rectangle
    // over unchanged rows is converted and encoded (the source reports only
    // rows it found changed), where IRtFaldeno::EncodeChanged compares first.
    Bytes picture;
    MakeScene(Scene::kStaticDesktop, 0, 24, 64, 48, picture);
    ASSERT_EQ(share.pEncoder->Init(24, 30, 5, 64, 48), 0);
    unsigned char* data = nullptr;
    int length = 0, key = 0;
    ASSERT_EQ(share.pEncoder->Encode(&data, &length, &key, picture.data(), nullptr, 0), 0);
    EXPECT_EQ(key, 1);
    const RecorderRect all{0, 0, 64, 48};
    ASSERT_EQ(share.pEncoder->Encode(&data, &length, &key, picture.data(), &all, 1), 0);
    EXPECT_GT(length, 0);
    EXPECT_EQ(key, 0);
    // Unchanged and said so, or unknown and compared: nothing.
    ASSERT_EQ(share.pEncoder->Encode(&data, &length, &key, picture.data(), &all, 0), 0);
    EXPECT_EQ(length, 0);
    ASSERT_EQ(share.pEncoder->Encode(&data, &length, &key, picture.data(), nullptr, 0), 0);
    EXPECT_EQ(length, 0);
    share.pEncoder.reset();
    share.destroyVideoSource();
}

TEST(RecorderSourceInstance, CreateGivesTheOneSourceUntilDestroy) {
    IRecorderVideoSource* first = IRecorderVideoSource::Create(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(IRecorderVideoSource::Create(0, 0), first);
    IRecorderVideoSource::Destroy(0);
    IRecorderVideoSource* second = IRecorderVideoSource::Create(0, 0);
    ASSERT_NE(second, nullptr);
    IRecorderVideoSource::Destroy(0);
    IRecorderVideoSource::Destroy(0);  // nothing left: harmless
}

}  // namespace
}  // namespace vantrel
