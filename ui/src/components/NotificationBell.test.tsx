import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { addNotification, NotificationBell, type NotificationEntry } from './NotificationBell';

function entries(n: number): NotificationEntry[] {
  let list: NotificationEntry[] = [];
  for (let i = 1; i <= n; i += 1) list = addNotification(list, { type: 'notification', title: 't', message: `m${i}` });
  return list;
}

describe('bell list', () => {
  it('puts the newest first and keeps only the newest 50', () => {
    const list = entries(51);
    expect(list).toHaveLength(50);
    expect(list[0].message).toBe('m51');
    expect(list.at(-1)?.message).toBe('m2');
    expect(list[0].id).toMatch(/^\d+-[0-9a-z]{4}$/);
    expect(list.every((e) => !e.read)).toBe(true);
  });

  it('counts unread entries only and lists them on click, read ones dimmed', () => {
    const list = entries(3).map((e, i) => ({ ...e, read: i === 0 }));
    const markAll = vi.fn();
    const clear = vi.fn();
    render(<NotificationBell entries={list} onMarkAllRead={markAll} onClearAll={clear} />);
    expect(document.querySelector('.ant-badge .ant-scroll-number')).toHaveAttribute('title', '2');
    fireEvent.click(screen.getByRole('button', { name: 'notifications' }));
    const rows = Array.from(document.querySelectorAll('.bell-entry')) as HTMLElement[];
    expect(rows.map((r) => r.querySelector('.bell-entry__message')?.textContent)).toEqual(['m3', 'm2', 'm1']);
    expect(rows.map((r) => r.style.opacity)).toEqual(['0.6', '1', '1']);
    fireEvent.click(screen.getByRole('button', { name: /全部已读/ }));
    fireEvent.click(screen.getByRole('button', { name: /清\s*空/ }));
    expect([markAll.mock.calls.length, clear.mock.calls.length]).toEqual([1, 1]);
  });

  it('an empty list says so and offers no actions', () => {
    render(<NotificationBell entries={[]} onMarkAllRead={() => undefined} onClearAll={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'notifications' }));
    expect(screen.getByText('暂无通知')).toBeInTheDocument();
    expect(screen.queryByText('全部已读')).toBeNull();
  });
});
