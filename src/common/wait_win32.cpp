#include "common/wait_win32.h"

namespace kelvard {

bool waitResponsive(HANDLE handle, const KeepResponsive& keepResponsive) {
    DWORD wake = QS_ALLINPUT;
    while (keepResponsive) {
        const DWORD woken = MsgWaitForMultipleObjects(1, &handle, FALSE, kResponsiveWaitMs, wake);
        if (woken == WAIT_OBJECT_0)
            return true;
        if (woken == WAIT_FAILED)
            break;
        keepResponsive();
        // keepResponsive drains at most once a frame; messages it left for the next frame
        // would end the next wait at once, so after a wake for messages the next wait lets a
        // frame pass instead of spinning.
        wake = woken == WAIT_OBJECT_0 + 1 ? 0 : QS_ALLINPUT;
    }
    return WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0;
}

} // namespace kelvard
