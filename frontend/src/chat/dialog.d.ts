// The shell's dialog operations the conversation view uses.
interface OrvexDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

interface OrvexPageBridge {
  dialog?: {
    // one path, a list with `multiple`, or null when the user cancels
    open(options?: { title?: string; multiple?: boolean; directory?: boolean; defaultPath?: string }): Promise<string | string[] | null>;
    confirm(message: string, options?: OrvexDialogOptions | string): Promise<boolean>;
  };
}
