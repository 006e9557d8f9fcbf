// The cloud server's failures by their code, in the page language; a failure without a known
// code keeps its own text (or the fallback when it has none).
import { failureText } from '../../lib/feedback';
import type { LanguageTable } from '../../lib/i18n';

const BY_CODE: Record<number, keyof LanguageTable['serverErrors']> = {
  1001: 'wrongCredentials',
  1002: 'wrongCurrentPassword',
  1003: 'tooManyAttempts',
  1004: 'invalidResetCode',
  1005: 'alreadyRegistered',
  1006: 'weakPassword',
};

export function serverErrorText(error: unknown, t: LanguageTable, fallback: string): string {
  const code = error && typeof error === 'object' ? (error as { code?: unknown }).code : undefined;
  const key = typeof code === 'number' ? BY_CODE[code] : undefined;
  return key ? t.serverErrors[key] : failureText(error, fallback);
}
