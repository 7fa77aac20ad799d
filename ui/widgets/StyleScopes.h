#pragma once
// Scopes that restyle a few widgets: the constructor pushes colours, style
// variables and maybe a font (read from the palette at that moment), the
// destructor pops exactly what was pushed. Create them on the stack around
// the widgets they affect; they nest freely. Never copied nor moved.
#include <imgui.h>

struct ImFont;

// The first font of the current size preset (from the regular table when
// regularOnly, else as the bold setting picks), or null when not loaded.
ImFont* PresetFirstFont(bool regularOnly);

#define TW_SCOPE_NO_COPY(T)          \
    T(const T&) = delete;            \
    T& operator=(const T&) = delete; \
    T(T&&) = delete;                 \
    T& operator=(T&&) = delete

struct SubtleBtnStyle {
    SubtleBtnStyle();
    ~SubtleBtnStyle();
    TW_SCOPE_NO_COPY(SubtleBtnStyle);
};

struct ComboStyle {
    ComboStyle();
    ~ComboStyle();
    TW_SCOPE_NO_COPY(ComboStyle);
};

struct DismissBtnStyle {
    DismissBtnStyle();
    ~DismissBtnStyle();
    TW_SCOPE_NO_COPY(DismissBtnStyle);
};

// Hides the library's own drop-target rectangle.
struct DropTargetStyle {
    DropTargetStyle();
    ~DropTargetStyle();
    TW_SCOPE_NO_COPY(DropTargetStyle);
};

struct DestructiveStyle {
    DestructiveStyle();
    ~DestructiveStyle();
    TW_SCOPE_NO_COPY(DestructiveStyle);
};

struct InspBtnStyle {
    InspBtnStyle();
    ~InspBtnStyle();
    TW_SCOPE_NO_COPY(InspBtnStyle);
};

struct PopupStyle {
    bool fontPushed = false;
    PopupStyle();
    ~PopupStyle();
    TW_SCOPE_NO_COPY(PopupStyle);
};

struct DeleteModeStyle {
    DeleteModeStyle();
    ~DeleteModeStyle();
    TW_SCOPE_NO_COPY(DeleteModeStyle);
};

struct AccentBtnStyle {
    AccentBtnStyle();
    ~AccentBtnStyle();
    TW_SCOPE_NO_COPY(AccentBtnStyle);
};

struct LinkBtnStyle {
    LinkBtnStyle();
    ~LinkBtnStyle();
    TW_SCOPE_NO_COPY(LinkBtnStyle);
};

struct TintedBtnStyle {
    TintedBtnStyle();
    ~TintedBtnStyle();
    TW_SCOPE_NO_COPY(TintedBtnStyle);
};

struct TooltipStyleScope {
    bool fontPushed = false;
    TooltipStyleScope();
    ~TooltipStyleScope();
    TW_SCOPE_NO_COPY(TooltipStyleScope);
};

#undef TW_SCOPE_NO_COPY
