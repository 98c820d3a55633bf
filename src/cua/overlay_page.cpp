/*
 * Supplies the script that turns a blank page into the overlay: a fixed frame and a sweeping band
 * of light, both drawn by pseudo-elements of an emptied body. It installs at once if the body
 * exists, else on DOMContentLoaded.
 */
#include "cua/overlay_page.h"

namespace cua_overlay {

namespace {

// The band sits in the middle of a layer 380% as wide as the window. Shifting that layer by 30% of
// its own width moves the band 114% each way, so its centre starts and ends 64% outside the
// window.
constexpr std::string_view OVERLAY_PAGE_SCRIPT = R"JS((() => {
  const install = () => {
    const style = document.createElement('style');
    style.textContent = `
html, body {
  width: 100%;
  height: 100%;
  margin: 0;
  background: transparent !important;
  overflow: hidden;
  pointer-events: none;
}
body {
  position: relative;
}
body::before {
  content: '';
  position: fixed;
  inset: 0;
  border: 4px solid rgba(56, 189, 248, 0.92);
  border-radius: 14px;
  box-shadow: inset 0 0 0 1px rgba(56, 189, 248, 0.35), 0 0 24px rgba(56, 189, 248, 0.28);
}
body::after {
  content: '';
  position: fixed;
  top: -45%;
  bottom: -45%;
  left: -140%;
  right: -140%;
  background: linear-gradient(100deg, transparent 0%, transparent 44%, rgba(125, 211, 252, 0.35) 50%, transparent 56%, transparent 100%);
  mix-blend-mode: screen;
  animation: orvexTakeoverScan 2.4s linear infinite;
}
@keyframes orvexTakeoverScan {
  from { transform: translateX(-30%); }
  to { transform: translateX(30%); }
}`;
    (document.head || document.documentElement).appendChild(style);
    if (document.body)
      document.body.replaceChildren();
    document.documentElement.style.pointerEvents = 'none';
    if (document.body)
      document.body.style.pointerEvents = 'none';
  };
  if (document.body)
    install();
  else
    document.addEventListener('DOMContentLoaded', install, { once: true });
})();
)JS";

} // namespace

std::string_view overlay_page_script()
{
    return OVERLAY_PAGE_SCRIPT;
}

} // namespace cua_overlay
