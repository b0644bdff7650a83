import { computed } from 'vue'
import { createDiscreteApi, darkTheme, useOsTheme, type GlobalThemeOverrides } from 'naive-ui'

export const osTheme = useOsTheme()
export const theme = computed(() => (osTheme.value === 'dark' ? darkTheme : null))

export const themeOverrides: GlobalThemeOverrides = {
  common: {
    primaryColor: '#2f6fed',
    primaryColorHover: '#4a84f5',
    primaryColorPressed: '#2559c4',
    primaryColorSuppl: '#4a84f5',
    borderRadius: '6px',
  },
}

// Notices and dialogs usable outside components (the API client, the router).
export const { message, dialog } = createDiscreteApi(['message', 'dialog'], {
  configProviderProps: computed(() => ({ theme: theme.value, themeOverrides })),
})
