#pragma once
// Windows, window classes, message queues, timers and registered messages, over threads of this
// process (there is no window system behind them).
//
// Every thread that creates a window or asks for a message gets one message queue. A window
// belongs to the thread that created it: its window procedure runs on that thread only, from
// DispatchMessageA, from SendMessageA of the same thread, and from CreateWindowExA (WM_CREATE,
// delivered before the call returns) and DestroyWindow (WM_DESTROY). Window handles come from one
// process-wide registry and are never reused, so a post to a window that was destroyed, or whose
// thread has ended, fails cleanly with ERROR_INVALID_WINDOW_HANDLE. When a thread ends, its
// windows and timers go with it (no message is delivered for them).
//
// GetMessageA waits with no time-out: posted messages first (in the order posted), then WM_QUIT,
// then WM_TIMER for the earliest due timer. Messages sent from other threads are handled inside
// GetMessageA and SendMessageA, before either returns.
//
// Registered messages (RegisterWindowMessageA) take values from 0xC000 to 0xFFFF; a name gives the
// same value in every process of the user (a table in a named file mapping, kept by every process
// that registered a message). A post to HWND_BROADCAST reaches every top-level window of this
// process and, for a registered message, the top-level windows of the user's other processes: every
// process with a top-level window binds a datagram socket "w<pid>.sock" in the user's message
// folder, which is the user's own with mode 0700 (sockets 0600), and a datagram is taken only from a
// sender of the same user. The folder is /run/user/<uid>/cspp11 when /run/user/<uid> belongs to
// the user, else /tmp/cspp11-<uid>. The name prefix (the setting NamePrefix) goes before the table's
// name and the sockets' names ("<prefix>.w<pid>.sock"), so test runs never meet.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

typedef WORD ATOM;
typedef ULONG_PTR UINT_PTR;
typedef struct CVIcon_* HICON;
typedef HICON HCURSOR;
typedef struct CVBrush_* HBRUSH;
typedef struct CVMenu_* HMENU;
typedef void* HGDIOBJ;
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

// What WM_CREATE carries in lParam.
struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

// ---- Messages ------------------------------------------------------------------------------------
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr UINT CV_FIRST_REGISTERED_MESSAGE = 0xC000;
constexpr UINT CV_LAST_REGISTERED_MESSAGE = 0xFFFF;

// ---- Class and window styles, show commands, stock objects ----------------------------------------
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr int WHITE_BRUSH = 0;
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDC_ARROW MAKEINTRESOURCEA(32512)
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;

// ---- Errors of this part -------------------------------------------------------------------------
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_TIMER_NOT_FOUND = 1402;

extern "C" {

// A class per name (compared ignoring case) and module instance. 0 with ERROR_CLASS_ALREADY_EXISTS,
// or ERROR_INVALID_PARAMETER for a missing name or procedure; else the class atom.
CVPLATFORM_API ATOM RegisterClassA(const WNDCLASSA* lpWndClass);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while windows of it live.
CVPLATFORM_API BOOL UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);

// The window belongs to the calling thread. WM_CREATE (lParam: a CREATESTRUCTA) is delivered
// before the call returns; when the procedure answers -1 the window is not made (null). A window
// without a parent is a top-level window. Null with ERROR_CLASS_DOES_NOT_EXIST for an unknown class.
CVPLATFORM_API HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                                    int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                    LPVOID lpParam);
// Only the owning thread destroys a window (else FALSE with ERROR_ACCESS_DENIED): WM_DESTROY and
// WM_NCDESTROY are delivered, then its timers and queued messages are dropped and its handle dies.
CVPLATFORM_API BOOL DestroyWindow(HWND hWnd);
CVPLATFORM_API BOOL IsWindow(HWND hWnd);
// Windows are never shown: ShowWindow answers FALSE (not visible before), UpdateWindow TRUE.
CVPLATFORM_API BOOL ShowWindow(HWND hWnd, int nCmdShow);
CVPLATFORM_API BOOL UpdateWindow(HWND hWnd);
// The thread (and process) that owns a window; 0 for a dead handle.
CVPLATFORM_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// 1 with a message, 0 for WM_QUIT, -1 with ERROR_INVALID_WINDOW_HANDLE when hWnd is not a live
// window of the calling thread (so a loop over the messages of one window ends once it is
// destroyed). hWnd null takes the thread's messages of every window and its thread messages.
// wMsgFilterMin and wMsgFilterMax, when not both 0, select a range of messages (WM_QUIT always).
CVPLATFORM_API BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// No keyboard input exists here: FALSE.
CVPLATFORM_API BOOL TranslateMessage(const MSG* lpMsg);
// Calls the procedure of the message's window (a window of the calling thread; else 0), or the
// timer procedure a WM_TIMER carries in lParam.
CVPLATFORM_API LRESULT DispatchMessageA(const MSG* lpMsg);
// WM_CLOSE destroys the window; every other message answers 0.
CVPLATFORM_API LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Queues a message for the window's thread. hWnd null queues a thread message for the calling
// thread; HWND_BROADCAST reaches the top-level windows (see above). FALSE with
// ERROR_INVALID_WINDOW_HANDLE for a dead window.
CVPLATFORM_API BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Calls the window's procedure on its thread and returns its answer; from another thread the call
// waits until that thread takes the message (0 when the window or its thread goes meanwhile).
// 0 with ERROR_INVALID_WINDOW_HANDLE for a dead window; HWND_BROADCAST is not supported here (0
// with ERROR_INVALID_PARAMETER).
CVPLATFORM_API LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// WM_QUIT for the calling thread, delivered once its posted messages are taken.
CVPLATFORM_API void PostQuitMessage(int nExitCode);

// A timer of a window of the calling thread (ERROR_ACCESS_DENIED for another thread's window):
// WM_TIMER with wParam nIDEvent every uElapse milliseconds (at least USER_TIMER_MINIMUM), while the
// thread takes messages; a second SetTimer with the same window and id restarts it. Returns
// nIDEvent (a new id for a timer without a window), 0 on failure.
CVPLATFORM_API UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
// FALSE with ERROR_TIMER_NOT_FOUND when the window has no such timer.
CVPLATFORM_API BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// 0xC000 to 0xFFFF, the same for one name (compared ignoring case) in every process of the user;
// 0 with ERROR_INVALID_PARAMETER for an empty name, a name longer than 255 characters or with a
// line break, or with the error of the message folder when it cannot be used.
CVPLATFORM_API UINT RegisterWindowMessageA(LPCSTR lpString);

// Class resources that nothing draws here: distinct non-null handles.
CVPLATFORM_API HICON LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
CVPLATFORM_API HCURSOR LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName);
CVPLATFORM_API HGDIOBJ GetStockObject(int i);

// The user's message folder (see above), made on first use; false (with the last error) when it
// cannot be made or is not the user's own.
CVPLATFORM_API BOOL CVGetMessageFolder(char* szFolder, DWORD cchFolder);

}  // extern "C"

inline HWND CreateWindowA(LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                          HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  return CreateWindowExA(0, lpClassName, lpWindowName, dwStyle, X, Y, nWidth, nHeight, hWndParent, hMenu, hInstance,
                         lpParam);
}
