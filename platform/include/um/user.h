// Windows, dialogs and message boxes: the user32 subset a program calls, and the dialog template
// layout of a program's RT_DIALOG resources.
#pragma once

#include "um/types.h"

typedef struct HWND__* HWND;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a) & 0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b) & 0xff))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a) & 0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

// Messages.
#define WM_CLOSE      0x0010
#define WM_INITDIALOG 0x0110
#define WM_COMMAND    0x0111
#define BN_CLICKED    0

// Window styles.
#define WS_POPUP      0x80000000L
#define WS_CHILD      0x40000000L
#define WS_VISIBLE    0x10000000L
#define WS_DISABLED   0x08000000L
#define WS_CAPTION    0x00C00000L
#define WS_BORDER     0x00800000L
#define WS_SYSMENU    0x00080000L
#define WS_GROUP      0x00020000L
#define WS_TABSTOP    0x00010000L

// Dialog styles.
#define DS_SETFONT       0x40L
#define DS_MODALFRAME    0x80L
#define DS_SETFOREGROUND 0x200L
#define DS_CENTER        0x0800L

// Button and static control styles.
#define BS_PUSHBUTTON    0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define SS_LEFT          0x00000000L

#define GWL_STYLE   (-16)
#define GWL_EXSTYLE (-20)

#define SW_HIDE 0
#define SW_SHOW 5

// Message boxes: buttons, icons and answers.
#define MB_OK          0x00000000L
#define MB_OKCANCEL    0x00000001L
#define MB_YESNO       0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_ICONERROR       0x00000010L
#define MB_ICONQUESTION    0x00000020L
#define MB_ICONWARNING     0x00000030L
#define MB_ICONINFORMATION 0x00000040L
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONMASK 0x000000F0L

#define IDOK     1
#define IDCANCEL 2
#define IDRETRY  4
#define IDYES    6
#define IDNO     7

// ExitWindowsEx.
#define EWX_LOGOFF   0x00000000
#define EWX_SHUTDOWN 0x00000001
#define EWX_REBOOT   0x00000002
#define EWX_FORCE    0x00000004
#define EWX_POWEROFF 0x00000008

// Dialog templates (the layout a resource compiler writes): the header, then three WORD
// arrays (menu, window class, caption; 0x0000 is none, 0xFFFF is followed by an ordinal, else a
// UTF-16 text with its NUL), with DS_SETFONT the point size and the typeface; then each item on
// a DWORD boundary: its header, its class (0xFFFF and an ordinal: 0x0080 button, 0x0082 static)
// and text arrays, and a WORD of creation-data bytes followed by them.
#pragma pack(push, 2)
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE;
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;
} DLGITEMTEMPLATE;
#pragma pack(pop)
static_assert(sizeof(DLGTEMPLATE) == 18, "DLGTEMPLATE is 18 bytes");
static_assert(sizeof(DLGITEMTEMPLATE) == 18, "DLGITEMTEMPLATE is 18 bytes");

WINUSERAPI int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
WINUSERAPI INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                                          DLGPROC lpDialogFunc, LPARAM dwInitParam);
WINUSERAPI BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
WINUSERAPI HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
WINUSERAPI BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
WINUSERAPI BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
WINUSERAPI LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
WINUSERAPI LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
WINUSERAPI BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
WINUSERAPI BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason);
