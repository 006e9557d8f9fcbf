// Toasts and corner notifications for every page. The layout root registers the themed
// instances of Ant Design's App; before that (and in tests without it) the static ones are used.
import { message as staticMessage, notification as staticNotification } from 'antd';
import { registeredMessageApi, registeredNotificationApi } from './feedbackApis';

export { setFeedbackApis } from './feedbackApis';

export type ToastKind = 'success' | 'error' | 'info' | 'warning';

function showToast(kind: ToastKind, text: string, seconds?: number): void {
  const api = registeredMessageApi() ?? staticMessage;
  void api[kind](text, seconds);
}

/** Short toasts at the top of the window. */
export const toast = {
  success: (text: string, seconds?: number) => showToast('success', text, seconds),
  error: (text: string, seconds?: number) => showToast('error', text, seconds),
  info: (text: string, seconds?: number) => showToast('info', text, seconds),
  warning: (text: string, seconds?: number) => showToast('warning', text, seconds),
};

/** A notification at the bottom right for `seconds`. */
export function notify(kind: ToastKind, title: string, text: string, seconds: number): void {
  const api = registeredNotificationApi() ?? staticNotification;
  api[kind]({ message: title, description: text, placement: 'bottomRight', duration: seconds });
}

/** The text of a failure: its message, else its text form when it is a plain text, else `fallback`. */
export function failureText(error: unknown, fallback: string): string {
  if (typeof error === 'string' && error) return error;
  if (error instanceof Error && error.message) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    const text = (error as { message: string }).message;
    if (text) return text;
  }
  return fallback;
}
