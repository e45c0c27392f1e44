import { createRouter, createWebHistory } from 'vue-router'
import { state, setSessionEndHandler } from './store'
import { config } from './config'
import Login from './views/Login.vue'
import Files from './views/Files.vue'

export const router = createRouter({
  history: createWebHistory(config.BaseURL + '/'),
  routes: [
    { path: '/', redirect: '/files/' },
    { path: '/login', component: Login, meta: { public: true } },
    { path: '/files/:path(.*)*', component: Files },
    { path: '/share/:hash(.*)*', component: () => import('./views/PublicShare.vue'), meta: { public: true } },
    { path: '/console', component: () => import('./views/Console.vue') },
    { path: '/service', component: () => import('./views/Service.vue'), meta: { admin: true } },
    { path: '/settings', redirect: '/settings/profile' },
    { path: '/settings/profile', component: () => import('./views/Profile.vue') },
    { path: '/settings/users', component: () => import('./views/Users.vue'), meta: { admin: true } },
    { path: '/settings/users/:id', component: () => import('./views/UserEdit.vue'), meta: { admin: true } },
    { path: '/settings/global', component: () => import('./views/GlobalSettings.vue'), meta: { admin: true } },
    { path: '/:rest(.*)*', redirect: '/files/' },
  ],
})

router.beforeEach((to) => {
  if (to.meta.public) return true
  if (!state.claims) return { path: '/login', query: { redirect: to.fullPath } }
  if (to.meta.admin && !state.claims.user.perm.admin) return '/files/'
  return true
})

setSessionEndHandler(() => {
  const cur = router.currentRoute.value
  if (!cur.meta.public) void router.push({ path: '/login', query: { redirect: cur.fullPath } })
})
