// The built-in page: the device list of the stored account ("frontend-new-login-list", a JSON
// object {uid, token, devices: [{deviceid, devicename, ip, port}]}), each device with its preview
// and open and close buttons (a device marked "autoOpen" opens at once), two settings and the update check. It speaks only the bridge's
// message contract: posts {type, data} to window.webkit.messageHandlers.nativeHandler and hears
// answers through window.receiveNativeMessage.
(function () {
  'use strict';
  var pending = {};
  var nextRequest = 1;
  var account = null;
  var imagePort = null;

  function post(type, data) {
    window.webkit.messageHandlers.nativeHandler.postMessage({ type: type, data: data || {} });
  }

  function ask(key, done) {
    var id = 'r' + (nextRequest++);
    pending[id] = done;
    post('mac-get', { key: key, requestid: id });
  }

  function setStatus(text) { document.getElementById('status').textContent = text; }

  window.receiveNativeMessage = function (text) {
    var message;
    try { message = typeof text === 'string' ? JSON.parse(text) : text; } catch (e) { return; }
    var data = message.data || {};
    if (message.type === 'response-mac-get' && pending[data.requestid]) {
      var done = pending[data.requestid];
      delete pending[data.requestid];
      done(data.value);
    } else if (message.type === 'batch-response-preview') {
      refreshPreview(data.deviceId);
    } else if (message.type === 'response-token-auth-fail') {
      setStatus('设备认证失败：' + (data.deviceArr || []).join(', '));
    }
  };

  function refreshPreview(deviceId) {
    var img = document.querySelector('img[data-device="' + deviceId + '"]');
    if (img && imagePort) {
      img.src = 'http://localhost:' + imagePort + '/screenshot?deviceId=' +
        encodeURIComponent(deviceId) + '&t=' + Date.now();
    }
  }

  function deviceItem(device) {
    var li = document.createElement('li');
    var img = document.createElement('img');
    img.setAttribute('data-device', String(device.deviceid));
    img.alt = '';
    // No picture until the first preview has arrived.
    img.style.visibility = 'hidden';
    img.onload = function () { img.style.visibility = 'visible'; };
    var name = document.createElement('div');
    name.className = 'name';
    name.textContent = device.devicename;
    var open = document.createElement('button');
    open.textContent = '打开';
    open.onclick = function () {
      post('cloudphone-open', { deviceid: device.deviceid, devicename: device.devicename });
    };
    var close = document.createElement('button');
    close.textContent = '关闭';
    close.onclick = function () { post('close-select-cloudphone', { deviceArr: [device.deviceid] }); };
    li.appendChild(img);
    li.appendChild(name);
    li.appendChild(open);
    li.appendChild(document.createTextNode(' '));
    li.appendChild(close);
    return li;
  }

  function requestPreviews() {
    if (!account || !account.devices.length) return;
    post('batch-request-preview', {
      quality: 50,
      deviceArr: account.devices.map(function (d) { return { deviceid: d.deviceid }; })
    });
  }

  function showDevices(value) {
    try { account = JSON.parse(value); } catch (e) { account = null; }
    if (!account || !Array.isArray(account.devices)) {
      account = null;
      setStatus('未登录');
      document.getElementById('empty').hidden = false;
      return;
    }
    post('add-cloundphone', {
      userInfo: { uid: account.uid, token: account.token },
      deviceArr: account.devices.map(function (d) {
        return { deviceid: d.deviceid, ip: d.ip, port: d.port };
      })
    });
    var list = document.getElementById('devices');
    list.innerHTML = '';
    account.devices.forEach(function (d) { list.appendChild(deviceItem(d)); });
    document.getElementById('empty').hidden = account.devices.length > 0;
    setStatus(account.devices.length + ' 台设备');
    // An account may ask for its devices to be opened at once (the demo's unattended run): once
    // the page is on screen, so the device's window opens over it as after a click.
    var openMarked = function () {
      account.devices.forEach(function (d) {
        if (d.autoOpen) post('cloudphone-open', { deviceid: d.deviceid, devicename: d.devicename });
      });
    };
    if (document.visibilityState === 'visible') {
      openMarked();
    } else {
      document.addEventListener('visibilitychange', function shown() {
        if (document.visibilityState !== 'visible') return;
        document.removeEventListener('visibilitychange', shown);
        openMarked();
      });
    }
    setTimeout(requestPreviews, 1500);
    setInterval(requestPreviews, 10000);
  }

  // A box over a stored setting: `isOn` reads the stored text, `valueOf` writes the box's state.
  function bindSetting(id, key, isOn, valueOf) {
    var box = document.getElementById(id);
    ask(key, function (value) { box.checked = isOn(value); });
    box.onchange = function () { post('set', { key: key, value: valueOf(box.checked) }); };
  }

  document.getElementById('check-update').onclick = function () { post('start-update', {}); };
  post('page-loaded', {});
  ask('screenshotHttpPort', function (value) { imagePort = value; });
  ask('frontend-new-login-list', showDevices);
  // A device window opens with sound only when "cloudphone-muted" is exactly "off"; nothing
  // stored, or anything else, is muted, and the box shows it so.
  bindSetting('muted', 'cloudphone-muted',
    function (value) { return value !== 'off'; },
    function (checked) { return checked ? 'on' : 'off'; });
  bindSetting('standby', 'standby-mode',
    function (value) { return /^\s*(on|true|1)\s*$/i.test(value || ''); },
    function (checked) { return checked ? 'true' : 'false'; });
})();
