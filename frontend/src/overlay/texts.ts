// The overlay's texts follow the web view's language alone.
export const OVERLAY_TEXTS = {
  zh: {
    fullscreen: '全屏',
    region: '区域',
    copy: '复制',
    cancel: '取消',
    confirm: '确认',
    hint: '拖动鼠标选择截图区域，Esc 取消，Enter 完成',
    loading: '正在准备截图…',
  },
  en: {
    fullscreen: 'Full screen',
    region: 'Region',
    copy: 'Copy',
    cancel: 'Cancel',
    confirm: 'Confirm',
    hint: 'Drag to select an area. Esc cancels; Enter confirms.',
    loading: 'Preparing screenshot…',
  },
} as const;

export type OverlayTexts = (typeof OVERLAY_TEXTS)['en'] | (typeof OVERLAY_TEXTS)['zh'];

export function overlayTexts(webViewLanguage: string | undefined): OverlayTexts {
  return (webViewLanguage ?? '').toLowerCase().startsWith('zh') ? OVERLAY_TEXTS.zh : OVERLAY_TEXTS.en;
}
