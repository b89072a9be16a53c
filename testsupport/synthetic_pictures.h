#pragma once
// Deterministic synthetic screen pictures for the codec's tests and benchmarks,
// in the library's picture format (contracts/picture_format.h). Not part of the
// library.

#include <cstdint>
#include <vector>

namespace vantrel::testing {

enum class Scene {
    kStaticDesktop,  // windows, text and a task bar; the same every frame
    kScrollingText,  // the desktop with its main window's text scrolling
    kSmallChange,    // the static desktop with a ticking clock and a moving cursor
    kVideoRegion,    // the desktop with a 640 x 360 region of moving gradient and noise
};

const char* SceneName(Scene scene);

// Fills `out` (resized to the picture size) with frame `frame` of `scene`.
// Row padding bytes are 0; the X byte of 32-bit pictures is 0xFF.
void MakeScene(Scene scene, int frame, int bits, int width, int height,
               std::vector<unsigned char>& out);

// PSNR in dB of the B, G and R bytes of two pictures of one format (row
// padding and X bytes are ignored); 99 for identical pictures.
double PicturePsnr(const unsigned char* a, const unsigned char* b, int bits, int width, int height);

}  // namespace vantrel::testing
