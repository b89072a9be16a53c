#pragma once
#include <SDL.h>

#include <string>

#include "tools/common/picture.h"

// The viewer's SDL window. It opens at the picture's size when that fits the
// screen, else fitted to it. Two ways to show the picture: fitted to the
// window (aspect kept; a smaller picture is box-filtered, so text stays
// readable) or pixel for pixel, panned with the arrow keys or by dragging.
// Keys: `1` pixel for pixel, `f` fit, `q` or Esc close. Main thread only.
namespace vantrel::tools {

class ViewWindow {
public:
    ViewWindow() = default;
    // Close().
    ~ViewWindow();
    ViewWindow(const ViewWindow&) = delete;
    ViewWindow& operator=(const ViewWindow&) = delete;

    // Starts SDL's video with a real display driver (X11 or Wayland; never
    // an offscreen one, on which nobody would see the window) and opens the
    // window. false with `error` saying why.
    // SDL installs no signal handlers: SIGINT and SIGTERM stay the
    // program's (tools/common/stop_signals.h).
    bool Open(std::string& error);
    // Destroys the texture, the renderer and the window, in that order, and
    // ends SDL, which unloads its video driver: the threads a renderer started
    // (a software OpenGL's workers) have ended when it returns. Safe to call
    // more than once, and without Open.
    void Close();
    // Shows a new picture; the first one, and one of a new size, sizes the
    // window.
    void Show(const Picture& picture);
    // "Vantrel viewer - <status>".
    void SetTitle(const std::string& status);
    // Handles the user's input and redraws when needed; false once the user
    // closed the window.
    bool Pump();
    const char* Driver() const;

private:
    void FitWindowToPicture();
    void Redraw();
    void Pan(int dx, int dy);

    bool m_bStarted = false;       // SDL_Init
    bool m_bVideoStarted = false;  // SDL_VideoInit
    SDL_Window* m_pWindow = nullptr;
    SDL_Renderer* m_pRenderer = nullptr;
    SDL_Texture* m_pTexture = nullptr;  // what is drawn, at m_nTextureW x m_nTextureH
    int m_nTextureW = 0, m_nTextureH = 0;
    Picture m_Picture;  // the newest picture, as BGRX
    bool m_bFit = true;
    bool m_bDirty = false;  // m_pTexture does not hold the view of m_Picture
    int m_nPanX = 0, m_nPanY = 0;
    bool m_bDragging = false;
    std::string m_strTitle;
};

}  // namespace vantrel::tools
