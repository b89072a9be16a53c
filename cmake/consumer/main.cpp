// A program built against the installed library, as a client would build one.
#include <cstdio>

#include "browse/IVideoEngineBrowse.h"
#include "share/IVideoEngineShare.h"
#include "util/h/RtLog.h"

int main() {
    IVideoEngineBrowse* browse = IVideoEngineBrowse::Instance();
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    if (browse == nullptr || share == nullptr) return 1;
    const int canBlt = browse->CanBlt();
    IVideoEngineBrowse::Release();
    IVideoEngineShare::Release();
    std::printf("linked: CanBlt=%d\n", canBlt);
    return canBlt == 0 ? 0 : 1;
}
