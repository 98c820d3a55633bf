// Whether a rejection says that the native side has no such command, in the
// shape the dispatcher gives its unknown-name rejection: such a call is
// treated as a feature that is not available, never as a failure.
const UNKNOWN_COMMAND = /unknown command/i;
const NAMED_MISSING = /\bcommand\b\W*[A-Za-z0-9_:.-]+\W*\b(not found|does not exist)\b/i;

export function isMissingCommand(failure: unknown): boolean {
  const text =
    typeof failure === 'string'
      ? failure
      : failure instanceof Error
        ? failure.message
        : typeof (failure as { message?: unknown } | null)?.message === 'string'
          ? (failure as { message: string }).message
          : '';
  return UNKNOWN_COMMAND.test(text) || NAMED_MISSING.test(text);
}
