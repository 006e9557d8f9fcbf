// The header's bell: unread badge and a pop-over list of the newest notifications.
import {
  BellOutlined,
  CheckCircleOutlined,
  CloseCircleOutlined,
  CopyOutlined,
  InfoCircleOutlined,
} from '@ant-design/icons';
import { Badge, Button, Popover } from 'antd';
import type { ReactNode } from 'react';
import { useLanguage } from '../lib/i18n';

export interface NotificationEntry {
  id: string;
  type: string;
  title: string;
  message: string;
  time: string;
  read: boolean;
}

export const MAX_NOTIFICATIONS = 50;

/** A new entry goes first; only the newest 50 are kept. */
export function addNotification(
  list: NotificationEntry[],
  record: { type: string; title: string; message: string },
  now = new Date(),
): NotificationEntry[] {
  const entry: NotificationEntry = {
    ...record,
    id: `${now.getTime()}-${Math.random().toString(36).slice(2, 6).padEnd(4, '0')}`,
    time: now.toLocaleTimeString(),
    read: false,
  };
  return [entry, ...list].slice(0, MAX_NOTIFICATIONS);
}

function typeIcon(type: string): ReactNode {
  switch (type) {
    case 'task_complete':
      return <CheckCircleOutlined style={{ color: '#52c41a' }} />;
    case 'task_failed':
      return <CloseCircleOutlined style={{ color: '#ff4d4f' }} />;
    case 'task_start':
      return <InfoCircleOutlined style={{ color: '#1890ff' }} />;
    case 'ai_analysis':
      return <CopyOutlined style={{ color: '#722ed1' }} />;
    default:
      return <BellOutlined />;
  }
}

interface Props {
  entries: NotificationEntry[];
  onMarkAllRead: () => void;
  onClearAll: () => void;
}

export function NotificationBell({ entries, onMarkAllRead, onClearAll }: Props) {
  const { t } = useLanguage();
  const unread = entries.filter((e) => !e.read).length;
  const content = (
    <div className="bell-list" data-testid="bell-list">
      {entries.length === 0 ? (
        <div className="bell-empty">{t.notification.noNotifications}</div>
      ) : (
        <>
          <div className="bell-actions">
            <Button type="link" size="small" onClick={onMarkAllRead}>
              {t.notification.markAllRead}
            </Button>
            <Button type="link" size="small" onClick={onClearAll}>
              {t.notification.clearAll}
            </Button>
          </div>
          {entries.map((e) => (
            <div key={e.id} className="bell-entry" style={{ opacity: e.read ? 0.6 : 1 }} data-type={e.type}>
              <span className="bell-entry__icon">{typeIcon(e.type)}</span>
              <div className="bell-entry__body">
                <div className="bell-entry__title">{e.title}</div>
                <div className="bell-entry__message">{e.message}</div>
              </div>
              <span className="bell-entry__time">{e.time}</span>
            </div>
          ))}
        </>
      )}
    </div>
  );
  return (
    <Popover content={content} trigger="click" placement="bottomRight" arrow={false}>
      <Badge count={unread} size="small" offset={[-2, 2]}>
        <Button type="text" size="small" icon={<BellOutlined />} aria-label="notifications" className="bell-button" />
      </Badge>
    </Popover>
  );
}
