// The language choice of the sign-in pages (the settings page holds it once signed in).
import { GlobalOutlined } from '@ant-design/icons';
import { Select } from 'antd';
import { useLanguage, type Lang } from '../../lib/i18n';

export function LanguageSwitch() {
  const { lang, setLang } = useLanguage();
  return (
    <Select<Lang>
      size="small"
      value={lang}
      onChange={setLang}
      suffixIcon={<GlobalOutlined />}
      variant="borderless"
      className="auth-language"
      style={{ position: 'absolute', top: 12, right: 16, width: 110 }}
      options={[
        { value: 'zh', label: '中文' },
        { value: 'en', label: 'English' },
      ]}
      data-testid="auth-language"
    />
  );
}
