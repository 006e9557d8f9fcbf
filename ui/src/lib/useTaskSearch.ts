// A task choice that reaches every stored task: the newest ones at first, then the tasks whose
// name, EA name or id holds what is typed, found by the store.
import { useCallback, useEffect, useRef, useState } from 'react';
import { LocalDbClient } from './native/localStore';
import type { LocalTask } from './types';

/** How many matching tasks the choice offers at once. */
export const SEARCH_LIMIT = 50;
const TYPING_PAUSE_MS = 250;

export interface TaskSearch {
  options: { value: number; label: string }[];
  searching: boolean;
  /** Hand to the choice's onSearch: looks up after a short pause in the typing. */
  search: (text: string) => void;
}

export function useTaskSearch(): TaskSearch {
  const [found, setFound] = useState<LocalTask[]>([]);
  const [searching, setSearching] = useState(false);
  const latest = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const run = useCallback(async (text: string) => {
    const mine = ++latest.current;
    setSearching(true);
    try {
      const list = await LocalDbClient.searchTasks(text.trim(), SEARCH_LIMIT);
      if (latest.current === mine) setFound(Array.isArray(list) ? list : []);
    } catch {
      // A failed look-up keeps the choices shown.
    } finally {
      if (latest.current === mine) setSearching(false);
    }
  }, []);

  useEffect(() => {
    void run('');
    return () => {
      latest.current += 1;
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, [run]);

  const search = useCallback(
    (text: string) => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(() => void run(text), TYPING_PAUSE_MS);
    },
    [run],
  );

  return { options: found.map((task) => ({ value: task.id, label: task.name })), searching, search };
}
