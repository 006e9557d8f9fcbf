// Hands the themed toast and notification instances of Ant Design's App to the shared feedback
// helpers while it is mounted.
import { App as AntApp } from 'antd';
import { useEffect } from 'react';
import { setFeedbackApis } from '../lib/feedback';

export function FeedbackHost() {
  const { message, notification } = AntApp.useApp();
  useEffect(() => {
    setFeedbackApis(message, notification);
    return () => setFeedbackApis(null, null);
  }, [message, notification]);
  return null;
}
