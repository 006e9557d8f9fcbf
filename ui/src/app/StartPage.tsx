// The start page: the product's name until the real pages arrive.
export function StartPage() {
  return (
    <main className="start-page">
      <h1 className="tech-gradient-text">Quorvex</h1>
      <p className="start-page__subtitle">智能参数优化 · AI策略分析</p>
    </main>
  );
}
