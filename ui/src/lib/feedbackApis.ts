// The themed toast and notification instances that the layout root registers. Kept apart from
// the helpers so that code which only registers or clears them (the test set-up) does not load
// the component library.
import type { MessageInstance } from 'antd/es/message/interface';
import type { NotificationInstance } from 'antd/es/notification/interface';

let messageApi: MessageInstance | null = null;
let notificationApi: NotificationInstance | null = null;

export function setFeedbackApis(message: MessageInstance | null, notification: NotificationInstance | null): void {
  messageApi = message;
  notificationApi = notification;
}

export function registeredMessageApi(): MessageInstance | null {
  return messageApi;
}

export function registeredNotificationApi(): NotificationInstance | null {
  return notificationApi;
}
