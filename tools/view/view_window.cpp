/*
 * Shows pictures in an SDL window and turns key and mouse input into view changes. Open must
 * succeed before the window is used, and Close undoes whatever part of it was reached. Show stores
 * a 32-bit copy of the picture and Redraw draws from that copy, so a resize or a pan needs no new
 * picture. Pump gathers the effects of the queued events in the fit flag and the pan offsets, then
 * redraws once. The texture of the current view is kept between redraws.
 */
#include "tools/view/view_window.h"

#include <algorithm>

#include "tools/view/picture_scale.h"

namespace vantrel::tools {

namespace {
constexpr int kPanStep = 64;
}  // namespace

ViewWindow::~ViewWindow() {
    Close();
}

void ViewWindow::Close() {
    // The texture belongs to the renderer and the renderer to the window, so they go in that
    // order. Each pointer is nulled and each flag cleared, which makes a second call do nothing.
    if (m_pTexture) SDL_DestroyTexture(m_pTexture);
    m_pTexture = nullptr;
    m_nTextureW = m_nTextureH = 0;
    if (m_pRenderer) SDL_DestroyRenderer(m_pRenderer);
    m_pRenderer = nullptr;
    if (m_pWindow) SDL_DestroyWindow(m_pWindow);
    m_pWindow = nullptr;
    // Video was started with SDL_VideoInit, which SDL_Quit does not count as
    // a started subsystem: without this the display connection and the GL
    // screen behind the renderer, with its worker threads, would stay open.
    if (m_bVideoStarted) SDL_VideoQuit();
    m_bVideoStarted = false;
    if (m_bStarted) SDL_Quit();
    m_bStarted = false;
}

bool ViewWindow::Open(std::string& error) {
    // A stop signal ends the program's own loop; SDL's handlers would turn
    // it into a quit event instead, and only while its events are running.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Starts no subsystem: the video driver is chosen below, where each failure can be reported by
    // driver name.
    if (SDL_Init(0) != 0) {
        error = std::string("cannot start SDL: ") + SDL_GetError();
        return false;
    }
    m_bStarted = true;
    // SDL would fall back to its offscreen driver on its own when no display
    // answers: the program would run with no window and no error.
    std::string tried;
    const char* requested = SDL_getenv("SDL_VIDEODRIVER");
    const char* drivers[] = {"x11", "wayland"};
    bool started = false;
    // A driver named in the environment is the only one tried; without one, x11 comes first and
    // wayland is the fallback.
    if (requested && *requested) {
        started = SDL_VideoInit(requested) == 0;
        if (!started) tried = std::string(requested) + ": " + SDL_GetError();
    } else {
        for (const char* driver : drivers) {
            if (SDL_VideoInit(driver) == 0) {
                started = true;
                break;
            }
            tried += (tried.empty() ? "" : "; ") + std::string(driver) + ": " + SDL_GetError();
        }
    }
    if (started && (std::string(SDL_GetCurrentVideoDriver()) == "offscreen" ||
                    std::string(SDL_GetCurrentVideoDriver()) == "dummy")) {
        tried = std::string("SDL's ") + SDL_GetCurrentVideoDriver() + " driver shows nothing";
        started = false;
    }
    // Asked of SDL rather than copied from `started`, so that Close also shuts down a driver that
    // came up but was turned down above.
    m_bVideoStarted = SDL_GetCurrentVideoDriver() != nullptr;  // also a refused offscreen one
    if (!started) {
        error = "no usable video driver for a window (" + tried + ")";
        return false;
    }
    m_pWindow = SDL_CreateWindow("Vantrel viewer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                 640, 360, SDL_WINDOW_RESIZABLE);
    m_pRenderer = m_pWindow ? SDL_CreateRenderer(m_pWindow, -1, 0) : nullptr;
    // A failed window leaves the renderer null as well, so this one test covers both. What was
    // already started stays for Close to release.
    if (!m_pRenderer) {
        error = std::string("cannot open a window: ") + SDL_GetError();
        return false;
    }
    // The window's own scaling never stretches text: the texture is drawn
    // pixel for pixel, box-filtered beforehand when the picture is fitted.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    Redraw();
    return true;
}

const char* ViewWindow::Driver() const {
    return SDL_GetCurrentVideoDriver();
}

void ViewWindow::SetTitle(const std::string& status) {
    const std::string title = "Vantrel viewer - " + status;
    if (title == m_strTitle) return;
    m_strTitle = title;
    SDL_SetWindowTitle(m_pWindow, title.c_str());
}

void ViewWindow::Show(const Picture& picture) {
    // Compared before ScalePicture overwrites m_Picture with the new size.
    const bool newSize = picture.width != m_Picture.width || picture.height != m_Picture.height;
    // The size does not change here, so this is a plain copy, or a conversion from 24 bits, and
    // the filter has no effect.
    if (!ScalePicture(picture, picture.width, picture.height, ScaleFilter::kNearest, m_Picture))
        return;
    // The window is resized before Redraw, which reads the output size to lay out the view.
    if (newSize) FitWindowToPicture();
    m_bDirty = true;
    Redraw();
}

void ViewWindow::FitWindowToPicture() {
    SDL_Rect usable{0, 0, 0, 0};
    const int display = std::max(0, SDL_GetWindowDisplayIndex(m_pWindow));
    // Without usable bounds the picture's own size stands in for the screen.
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0 || usable.w <= 0 || usable.h <= 0) {
        usable.w = m_Picture.width;
        usable.h = m_Picture.height;
    }
    int top = 0, left = 0, bottom = 0, right = 0;
    SDL_GetWindowBordersSize(m_pWindow, &top, &left, &bottom, &right);
    int w = 0, h = 0;
    // The borders lie outside the size given to SDL_SetWindowSize, so they are taken off the
    // usable area first. With 1920 x 1040 usable and a 30 pixel title bar, a picture may be at
    // most 1010 high to open unscaled.
    if (m_Picture.width <= usable.w - left - right && m_Picture.height <= usable.h - top - bottom) {
        w = m_Picture.width;
        h = m_Picture.height;
    } else {
        FitSize(m_Picture.width, m_Picture.height, usable.w - left - right, usable.h - top - bottom,
                w, h);
    }
    SDL_SetWindowSize(m_pWindow, w, h);
    SDL_SetWindowPosition(m_pWindow, SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                          SDL_WINDOWPOS_CENTERED_DISPLAY(display));
    m_nPanX = m_nPanY = 0;
}

// Only moves the offsets, which may leave the picture for the moment; Redraw clamps them before
// use in the pixel for pixel view.
void ViewWindow::Pan(int dx, int dy) {
    m_nPanX += dx;
    m_nPanY += dy;
}

void ViewWindow::Redraw() {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(m_pRenderer, &w, &h);
    SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 255);
    SDL_RenderClear(m_pRenderer);
    if (!m_Picture.Empty() && w > 0 && h > 0) {
        // What the texture holds: the picture itself (1:1, or a fit that
        // needs no scaling) or its box-filtered copy at the fitted size.
        int viewW = m_Picture.width, viewH = m_Picture.height;
        if (m_bFit) FitSize(m_Picture.width, m_Picture.height, w, h, viewW, viewH);
        // A 640 x 360 picture in a 1280 x 720 window would be fitted at 1280 x 720; this puts it
        // back to 640 x 360, and the rest of the window stays black.
        if (m_bFit && viewW >= m_Picture.width) {
            viewW = m_Picture.width;  // never enlarged: that blurs or blocks text
            viewH = m_Picture.height;
        }
        // A pan or an uncovered window changes neither the pixels nor the view size, so the
        // texture is reused without scaling or uploading again.
        if (m_bDirty || viewW != m_nTextureW || viewH != m_nTextureH) {
            Picture scaled;
            const Picture* shown = &m_Picture;
            if (viewW != m_Picture.width || viewH != m_Picture.height) {
                if (!ScalePicture(m_Picture, viewW, viewH, ScaleFilter::kBox, scaled)) return;
                shown = &scaled;
            }
            if (viewW != m_nTextureW || viewH != m_nTextureH) {
                if (m_pTexture) SDL_DestroyTexture(m_pTexture);
                // On a little-endian machine this SDL format lies in memory as B, G, R and an
                // unused byte, the layout of m_Picture, so rows upload unconverted.
                m_pTexture = SDL_CreateTexture(m_pRenderer, SDL_PIXELFORMAT_RGB888,
                                               SDL_TEXTUREACCESS_STREAMING, viewW, viewH);
                m_nTextureW = viewW;
                m_nTextureH = viewH;
            }
            if (m_pTexture)
                SDL_UpdateTexture(m_pTexture, nullptr, shown->bytes.data(), shown->stride);
            m_bDirty = false;
        }
        if (m_pTexture) {
            SDL_Rect src{0, 0, std::min(w, viewW), std::min(h, viewH)};
            if (!m_bFit) {
                // The offset stops where the picture's far edge meets the window's: a 1920 wide
                // picture in an 800 wide window pans to 1120 at most. When the picture is narrower
                // than the window the limit is 0.
                m_nPanX = std::clamp(m_nPanX, 0, std::max(0, viewW - w));
                m_nPanY = std::clamp(m_nPanY, 0, std::max(0, viewH - h));
                src.x = m_nPanX;
                src.y = m_nPanY;
            }
            // Centres a view smaller than the window: 640 pixels in a width of 1000 start at x =
            // 180. Source and target have the same size, so nothing is stretched.
            SDL_Rect dst{std::max(0, (w - src.w) / 2), std::max(0, (h - src.h) / 2), src.w, src.h};
            SDL_RenderCopy(m_pRenderer, m_pTexture, &src, &dst);
        }
    }
    SDL_RenderPresent(m_pRenderer);
}

bool ViewWindow::Pump() {
    SDL_Event e;
    bool redraw = false;
    // Empties the queue before drawing, so a burst of motion or resize events costs one redraw. A
    // quit event or closing key returns at once, without that redraw.
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
            case SDL_QUIT:
                return false;
            case SDL_KEYDOWN:
                switch (e.key.keysym.sym) {
                    case SDLK_q:
                    case SDLK_ESCAPE:
                        return false;
                    case SDLK_1:
                        // No need to mark the texture stale: Redraw notices by itself when the
                        // view size differs.
                        m_bFit = false;
                        redraw = true;
                        break;
                    case SDLK_f:
                        m_bFit = true;
                        redraw = true;
                        break;
                    case SDLK_LEFT:
                        Pan(-kPanStep, 0);
                        redraw = true;
                        break;
                    case SDLK_RIGHT:
                        Pan(kPanStep, 0);
                        redraw = true;
                        break;
                    case SDLK_UP:
                        Pan(0, -kPanStep);
                        redraw = true;
                        break;
                    case SDLK_DOWN:
                        Pan(0, kPanStep);
                        redraw = true;
                        break;
                    default:
                        break;
                }
                break;
            case SDL_MOUSEBUTTONDOWN:
                // Pressing any other button during a drag ends it.
                m_bDragging = e.button.button == SDL_BUTTON_LEFT;
                break;
            case SDL_MOUSEBUTTONUP:
                m_bDragging = false;
                break;
            case SDL_MOUSEMOTION:
                if (m_bDragging && !m_bFit) {
                    // Negated so that the picture follows the pointer: dragging 10 pixels to the
                    // right lowers the x offset by 10 and reveals what lies to the left.
                    Pan(-e.motion.xrel, -e.motion.yrel);
                    redraw = true;
                }
                break;
            case SDL_WINDOWEVENT:
                // Covers resizing, where a fitted view may need a new size, and exposure, where
                // the window's content has to be drawn again.
                redraw = true;
                break;
            default:
                break;
        }
    }
    if (redraw) Redraw();
    return true;
}

}  // namespace vantrel::tools
