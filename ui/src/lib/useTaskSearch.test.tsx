import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installMockBridge } from '../testing/mockBridge';
import { useTaskSearch } from './useTaskSearch';

describe('task search', () => {
  it('offers the newest tasks, then any stored task matching what is typed', async () => {
    // 1,007 stored tasks: the one asked for is far beyond the newest fifty.
    const stored = Array.from({ length: 1007 }, (_, i) => ({ id: 1007 - i, name: `task ${1007 - i}` }));
    const bridge = installMockBridge({
      local_search_tasks: ({ text, limit }) =>
        stored.filter((t) => t.name.includes(String(text)) || String(t.id) === text).slice(0, limit as number),
    });
    const { result } = renderHook(() => useTaskSearch());
    await waitFor(() => expect(result.current.options).toHaveLength(50));
    expect(result.current.options[0]).toEqual({ value: 1007, label: 'task 1007' });
    act(() => result.current.search('task 1'));
    act(() => result.current.search(' task 17 '));
    await waitFor(() => expect(result.current.options.map((o) => o.value)).toContain(17));
    // The pause in the typing makes one look-up of the last text.
    expect(bridge.callsOf('local_search_tasks')).toEqual([{ text: '', limit: 50 }, { text: 'task 17', limit: 50 }]);
  });
});
