// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { OwnWrites } from './ownWrites';

describe('own writes', () => {
  it('knows a new task by the id of a reply that comes after the question', async () => {
    const own = new OwnWrites();
    let answer: (id: number) => void = () => undefined;
    const write = own.write(() => new Promise<number>((resolve) => (answer = resolve)), null, (id) => id);
    const asked = own.isOwn(42);
    answer(42);
    await write;
    expect(await asked).toBe(true);
  });

  it('counts a failed write of a known task, and forgets after the window', async () => {
    let now = 1000;
    const own = new OwnWrites(15_000, () => now);
    await expect(own.write(() => Promise.reject(new Error('lost')), 7)).rejects.toThrow('lost');
    expect(await own.isOwn(7)).toBe(true);
    expect(await own.isOwn(8)).toBe(false);
    now += 15_001;
    expect(await own.isOwn(7)).toBe(false);
  });
});
