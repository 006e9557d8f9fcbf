// The language choice of the sign-in pages (the settings page holds it once signed in): one
// small button naming the other language, light enough for the first page.
import { GlobalOutlined } from '@ant-design/icons';
import { Button } from 'antd';
import { useLanguage } from '../../lib/i18n';

export function LanguageSwitch() {
  const { lang, setLang } = useLanguage();
  return (
    <Button
      type="text"
      size="small"
      icon={<GlobalOutlined />}
      onClick={() => setLang(lang === 'zh' ? 'en' : 'zh')}
      className="auth-language"
      style={{ position: 'absolute', top: 12, right: 16 }}
      aria-label={lang === 'zh' ? 'Switch to English' : '切换到中文'}
      data-testid="auth-language"
    >
      {lang === 'zh' ? 'English' : '中文'}
    </Button>
  );
}
