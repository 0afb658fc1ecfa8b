// The fill script: finds the user-name, password and one-time-code fields of a sign-in page, marks
// them by role, focuses, submits and clears. It runs in an isolated world of the page inside every
// step call, and it never reads out or answers a field's value. Every property is read through
// this world's own prototypes: a page can name an element after a property of the document.
(function () {
  "use strict";
  var root = typeof TAVLIN_ROOT === "object" && TAVLIN_ROOT !== null ? TAVLIN_ROOT : globalThis;
  var MARK = "data-tavlin-bridge";

  function getter(proto, name) {
    return Object.getOwnPropertyDescriptor(proto, name).get;
  }
  var docQueryAll = Document.prototype.querySelectorAll;
  var docActive = getter(Document.prototype, "activeElement");
  var docReady = getter(Document.prototype, "readyState");
  var elQueryAll = Element.prototype.querySelectorAll;
  var elMatches = Element.prototype.matches;
  var elClosest = Element.prototype.closest;
  var elGetAttr = Element.prototype.getAttribute;
  var elSetAttr = Element.prototype.setAttribute;
  var elRemoveAttr = Element.prototype.removeAttribute;
  var elRect = Element.prototype.getBoundingClientRect;
  var elTag = getter(Element.prototype, "tagName");
  var nodeConnected = getter(Node.prototype, "isConnected");
  var htmlFocus = HTMLElement.prototype.focus;
  var htmlClick = HTMLElement.prototype.click;
  var inputType = getter(HTMLInputElement.prototype, "type");
  var inputValue = getter(HTMLInputElement.prototype, "value");
  var inputSetValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  var inputReadOnly = getter(HTMLInputElement.prototype, "readOnly");
  var inputMaxLength = getter(HTMLInputElement.prototype, "maxLength");
  var inputForm = getter(HTMLInputElement.prototype, "form");
  var inputSelect = HTMLInputElement.prototype.select;
  var areaValue = getter(HTMLTextAreaElement.prototype, "value");
  var areaSetValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  var areaSelect = HTMLTextAreaElement.prototype.select;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var styleValue = CSSStyleDeclaration.prototype.getPropertyValue;
  var computedStyle = getComputedStyle;
  var elCheckVisibility = Element.prototype.checkVisibility;
  var elScrollIntoView = Element.prototype.scrollIntoView;
  var nodeRoot = Node.prototype.getRootNode;
  var docFromPoint = Document.prototype.elementFromPoint;
  var shadowFromPoint = ShadowRoot.prototype.elementFromPoint;
  var nodeParent = getter(Node.prototype, "parentNode");
  var shadowHost = getter(ShadowRoot.prototype, "host");
  var labelControl = getter(HTMLLabelElement.prototype, "control");
  // Fields smaller than this each way, or fainter than this, are no place for a person to type.
  var MIN_SIDE = 6;
  var MIN_OPACITY = 0.1;

  var TEXT_TYPES = ["text", "email", "tel", "number", "search", "url"];
  var USERNAME = [
    'input[autocomplete="username"]', "#loginEmail", 'input[type="email"]', 'input[name*="user" i]',
    'input[name*="email" i]', 'input[name*="login" i]', 'input[id*="email" i]', 'input[id*="user" i]'
  ];
  var USERNAME_STRONG = ['input[autocomplete="username"]', "#loginEmail"];
  var NUMERIC_CODE = 'input[inputmode="numeric"][maxlength]';
  var CODE = [
    'input[autocomplete="one-time-code"]', "#mfaCode", 'input[name*="otp" i]', 'input[name*="code" i]',
    'input[id*="otp" i]', 'input[id*="code" i]', NUMERIC_CODE
  ];
  var SUBMIT = [
    'button[type="submit"]', "#loginBtn", "#mfaBtn", 'button[id*="login" i]', 'button[id*="sign" i]',
    'button[id*="submit" i]', 'button[id*="verify" i]', 'button[id*="continue" i]', ".auth-btn",
    'input[type="submit"]'
  ];
  var FORM_EXTRA = "button:not([type])";
  var ROLES = ["username", "password", "otp"];

  function tag(el) {
    return elTag.call(el);
  }
  function isInput(el) {
    return el instanceof HTMLInputElement;
  }
  function isArea(el) {
    return el instanceof HTMLTextAreaElement;
  }
  function attrType(el) {
    var t = elGetAttr.call(el, "type");
    return t === null ? "" : String(t).toLowerCase();
  }
  function queryAll(sel, within) {
    try {
      if (within) return Array.from(elQueryAll.call(within, sel));
      return Array.from(docQueryAll.call(document, sel));
    } catch (e) {
      return [];
    }
  }
  function matches(el, sel) {
    try {
      return elMatches.call(el, sel);
    } catch (e) {
      return false;
    }
  }
  // A field counts only where a person could see it and type into it: rendered, inside the
  // viewport once scrolled there, not transparent or hidden through any ancestor, more than a few
  // pixels each way, and not covered: the element at its centre is the field (or its label).
  function visible(el) {
    if (!el || !nodeConnected.call(el)) return false;
    if (matches(el, ":disabled")) return false;
    if (attrType(el) === "hidden") return false;
    if (!elCheckVisibility.call(el, { visibilityProperty: true, opacityProperty: true })) return false;
    var r = elRect.call(el);
    if (!(r.width >= MIN_SIDE && r.height >= MIN_SIDE)) return false;
    var s = computedStyle(el);
    if (styleValue.call(s, "visibility") !== "visible" || styleValue.call(s, "display") === "none") return false;
    var opacity = 1;
    for (var up = el; up && up.nodeType === 1; up = parentOrHost(up)) {
      var o = parseFloat(styleValue.call(computedStyle(up), "opacity"));
      if (!isNaN(o)) opacity *= o;
    }
    if (opacity < MIN_OPACITY) return false;
    if (!inViewport(r)) {
      try {
        elScrollIntoView.call(el, { block: "center", inline: "center" });
      } catch (e) {
        return false;
      }
      r = elRect.call(el);
      if (!inViewport(r)) return false;
    }
    var rootNode = nodeRoot.call(el);
    var x = r.left + r.width / 2;
    var y = r.top + r.height / 2;
    var hit = rootNode instanceof ShadowRoot ? shadowFromPoint.call(rootNode, x, y) : docFromPoint.call(document, x, y);
    if (hit === el) return true;
    var label = hit ? elClosest.call(hit, "label") : null;
    return !!label && labelControl.call(label) === el;
  }
  function parentOrHost(el) {
    var up = nodeParent.call(el);
    if (up && up.nodeType === 11 && up instanceof ShadowRoot) return shadowHost.call(up);
    return up;
  }
  function inViewport(r) {
    var w = innerWidth;
    var h = innerHeight;
    return r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h;
  }
  function textLike(el) {
    if (tag(el) !== "INPUT") return false;
    var t = attrType(el) || "text";
    return TEXT_TYPES.indexOf(t) >= 0;
  }
  function usable(el) {
    return visible(el) && elGetAttr.call(el, "aria-disabled") !== "true";
  }
  function firstVisible(selectors, test, within) {
    for (var i = 0; i < selectors.length; i++) {
      var found = queryAll(selectors[i], within);
      for (var j = 0; j < found.length; j++) {
        if (visible(found[j]) && test(found[j], selectors[i])) return found[j];
      }
    }
    return null;
  }
  function valueOf(el) {
    if (isInput(el)) return inputValue.call(el);
    if (isArea(el)) return areaValue.call(el);
    return "";
  }
  function readOnly(el) {
    return isInput(el) && inputReadOnly.call(el);
  }

  function findFields() {
    var password = firstVisible(['input[type="password"]'], function () {
      return true;
    });
    var otp = firstVisible(CODE, function (el, sel) {
      if (el === password || !textLike(el)) return false;
      if (sel !== NUMERIC_CODE) return true;
      var n = inputMaxLength.call(el);
      return n >= 6 && n <= 8;
    });
    var username = firstVisible(USERNAME, function (el) {
      return el !== password && el !== otp && textLike(el);
    });
    var strong = false;
    if (username) {
      for (var i = 0; i < USERNAME_STRONG.length; i++) {
        if (matches(username, USERNAME_STRONG[i])) strong = true;
      }
    }
    return { username: username, password: password, otp: otp, strong: strong };
  }
  function report(f) {
    return {
      url: location.href,
      ready: docReady.call(document),
      username: !!f.username,
      username_editable: !!f.username && !readOnly(f.username),
      username_strong: !!f.username && f.strong,
      password: !!f.password,
      otp: !!f.otp,
      otp_editable: !!f.otp && !readOnly(f.otp)
    };
  }
  function marked(role) {
    var all = queryAll("[" + MARK + "]");
    for (var i = 0; i < all.length; i++) {
      if (elGetAttr.call(all[i], MARK) === role) return all[i];
    }
    return null;
  }
  function markedAll(role) {
    return queryAll("[" + MARK + "]").filter(function (el) {
      return elGetAttr.call(el, MARK) === role;
    });
  }
  function unmarkAll() {
    queryAll("[" + MARK + "]").forEach(function (el) {
      elRemoveAttr.call(el, MARK);
    });
  }
  function setValue(el, text) {
    if (isInput(el)) inputSetValue.call(el, text);
    else if (isArea(el)) areaSetValue.call(el, text);
    else return false;
    dispatch.call(el, new Event("input", { bubbles: true }));
    dispatch.call(el, new Event("change", { bubbles: true }));
    return true;
  }
  function typeOf(el) {
    return isInput(el) ? inputType.call(el) : attrType(el);
  }

  var steps = {
    location: function () {
      return { url: location.href, ready: docReady.call(document) };
    },
    detect: function (arg) {
      unmarkAll();
      var f = findFields();
      if (arg && arg.tag === true) {
        for (var i = 0; i < ROLES.length; i++) {
          if (f[ROLES[i]]) elSetAttr.call(f[ROLES[i]], MARK, ROLES[i]);
        }
      }
      return report(f);
    },
    probe: function () {
      return report(findFields());
    },
    focus: function (arg) {
      var el = marked(arg.role);
      if (!el || !visible(el)) return { focused: false, url: location.href };
      if (arg.clear === true) setValue(el, "");
      htmlFocus.call(el);
      try {
        if (isInput(el)) inputSelect.call(el);
        else if (isArea(el)) areaSelect.call(el);
      } catch (e) {
        // Some input types have no selection; focus is what counts.
      }
      return { focused: docActive.call(document) === el, type: typeOf(el), url: location.href };
    },
    submit: function (arg) {
      var anchor = marked(arg.role) || marked("password") || marked("otp") || marked("username");
      var control = null;
      if (anchor) {
        var form = isInput(anchor) ? inputForm.call(anchor) : elClosest.call(anchor, "form");
        if (form) {
          var inForm = SUBMIT.concat([FORM_EXTRA]);
          for (var i = 0; i < inForm.length && !control; i++) {
            control = queryAll(inForm[i], form).filter(usable)[0] || null;
          }
        }
      }
      if (!control) {
        for (var k = 0; k < SUBMIT.length && !control; k++) {
          control = queryAll(SUBMIT[k]).filter(usable)[0] || null;
        }
      }
      if (!control) return { clicked: false };
      elSetAttr.call(control, MARK, "submit");
      htmlClick.call(control);
      return { clicked: true };
    },
    clear: function (arg) {
      var roles = Array.isArray(arg.roles) ? arg.roles : [];
      var emptied = [];
      function empty(el) {
        if (emptied.indexOf(el) >= 0) return;
        if (setValue(el, "")) emptied.push(el);
      }
      var found = null;
      for (var i = 0; i < roles.length; i++) {
        var els = markedAll(roles[i]);
        if (els.length) {
          els.forEach(empty);
        } else if (ROLES.indexOf(roles[i]) >= 0) {
          found = found || findFields();
          var el = found[roles[i]];
          if (el && valueOf(el) !== "") empty(el);
        }
      }
      queryAll('input[type="password"]').forEach(function (el) {
        if (valueOf(el) !== "") empty(el);
      });
      return { cleared: emptied.length };
    },
    cleanup: function () {
      unmarkAll();
      return { ok: true };
    },
    // Puts the value into this very field through its native setter, with the events typing
    // causes: the value never goes to whatever element has the focus, so a page that moves the
    // focus elsewhere (into another origin's frame) cannot catch it.
    set_value: function (arg) {
      var el = marked(arg.role);
      if (!el || !visible(el) || typeof arg.value !== "string") return { set: false };
      if (arg.role === "password" && !(isInput(el) && inputType.call(el) === "password")) return { set: false };
      if (readOnly(el)) return { set: false };
      if (isInput(el)) inputSetValue.call(el, arg.value);
      else if (isArea(el)) areaSetValue.call(el, arg.value);
      else return { set: false };
      dispatch.call(el, new InputEvent("input", { bubbles: true, composed: true, inputType: "insertText" }));
      dispatch.call(el, new Event("change", { bubbles: true }));
      return { set: true };
    }
  };

  root.TAVLIN_FILL = steps;
})();
