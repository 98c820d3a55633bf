// System-wide shortcuts the page registers through the shell: the user's
// screenshot shortcut and Escape, each only while the main window lacks the
// focus (Escape only while a computer-use turn streams).
import { logger } from '../logging';
import { acceleratorText, type Shortcut } from './bindings';

export type ShortcutAvailability = 'unknown' | 'available' | 'unavailable';

type GlobalShortcutApi = NonNullable<OrvexPageBridge['globalShortcut']>;

export interface GlobalShortcutsOptions {
  api(): GlobalShortcutApi | undefined;
  onScreenshot(): void;
  onAvailability?(availability: ShortcutAvailability): void;
}

interface Wanted {
  focused: boolean;
  screenshot: Shortcut | null;
  cuaStreaming: boolean;
}

const log = logger('shortcuts');
const ESCAPE = 'Escape';

export class GlobalShortcuts {
  private readonly m_options: GlobalShortcutsOptions;
  private m_wanted: Wanted = { focused: true, screenshot: null, cuaStreaming: false };
  private m_screenshot: string | null = null;
  private m_escape = false;
  private m_availability: ShortcutAvailability = 'unknown';
  private m_chain: Promise<void> = Promise.resolve();

  constructor(options: GlobalShortcutsOptions) {
    this.m_options = options;
  }

  availability(): ShortcutAvailability {
    return this.m_availability;
  }

  // Whether the screenshot shortcut is registered system-wide right now.
  screenshotActive(): boolean {
    return this.m_screenshot !== null;
  }

  update(change: Partial<Wanted>): Promise<void> {
    this.m_wanted = { ...this.m_wanted, ...change };
    return this.apply();
  }

  // The screenshot capture registers and releases the same Escape itself, so
  // after it settles ours is registered afresh when still wanted.
  captureSettled(): Promise<void> {
    this.m_escape = false;
    return this.apply();
  }

  private apply(): Promise<void> {
    this.m_chain = this.m_chain.then(() => this.reconcile()).catch(() => {});
    return this.m_chain;
  }

  private async reconcile(): Promise<void> {
    const api = this.m_options.api();
    if (!api) return;
    const { focused, screenshot, cuaStreaming } = this.m_wanted;
    const screenshotWanted = !focused && screenshot ? acceleratorText(screenshot) : null;

    if (this.m_screenshot !== screenshotWanted) {
      if (this.m_screenshot !== null) {
        const previous = this.m_screenshot;
        this.m_screenshot = null;
        await api.unregister(previous).catch(() => {});
      }
      if (screenshotWanted !== null) {
        try {
          await api.register(screenshotWanted, (payload) => {
            if (payload.state !== 'Released') this.m_options.onScreenshot();
          });
          this.m_screenshot = screenshotWanted;
          this.setAvailability('available');
        } catch (error) {
          log.warn('shortcut.register_failed', 'Registering the screenshot shortcut failed', {
            shortcut: screenshotWanted,
            error: String(error),
          });
          this.setAvailability('unavailable');
        }
      }
    }

    const escapeWanted = !focused && cuaStreaming;
    if (escapeWanted && !this.m_escape) {
      // The native handler turns the press into "global:cua-turn-escape".
      await api.register(ESCAPE, () => {}).then(
        () => (this.m_escape = true),
        () => {},
      );
    } else if (!escapeWanted && this.m_escape) {
      this.m_escape = false;
      await api.unregister(ESCAPE).catch(() => {});
    }
  }

  private setAvailability(availability: ShortcutAvailability): void {
    if (availability === this.m_availability) return;
    this.m_availability = availability;
    this.m_options.onAvailability?.(availability);
  }
}
