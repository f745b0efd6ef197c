// SPDX-License-Identifier: GPL-2.0
/*
 * plinth: publishes the factory information block ("E-Info") of the flash
 * partition "factory" and the device feature record through /dev/plinth.
 *
 * Both records are filled once at load, before the device is registered;
 * the ioctl path only reads them. Parsing lives in plinth_parse.c.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/uaccess.h>
#include <linux/mtd/mtd.h>

#include "plinth_ioctl.h"
#include "plinth_parse.h"

/* default MAC: the OUI is a build setting (PLINTH_OUI), then three zeros */
#ifndef PLINTH_OUI
#define PLINTH_OUI 0x02, 0x00, 0x00
#endif

#define PLINTH_PARTITIONS 6

static const unsigned char plinth_default_mac[6] = { PLINTH_OUI, 0, 0, 0 };

static struct plinth_einfo plinth_einfo;
static struct plinth_feature plinth_feature;

static int plinth_read_block(char *buf)
{
	struct mtd_info *mtd = NULL;
	size_t retlen = 0;
	int num, ret;

	for (num = 0; num < PLINTH_PARTITIONS; num++) {
		mtd = get_mtd_device(NULL, num);
		if (IS_ERR(mtd)) {
			pr_info("No device for num %d\n", num);
			mtd = NULL;
			continue;
		}
		if (!strncasecmp(mtd->name, "factory", 7))
			break;
		put_mtd_device(mtd);
		mtd = NULL;
	}
	if (!mtd)
		return -ENODEV;

	if (mtd->size < PLINTH_BLOCK_OFFSET + PLINTH_BLOCK_SIZE) {
		pr_info("%s: partition of %llu bytes is too small\n", __func__,
			(unsigned long long)mtd->size);
		ret = -EINVAL;
	} else {
		ret = mtd_read(mtd, PLINTH_BLOCK_OFFSET, PLINTH_BLOCK_SIZE,
			       &retlen, buf);
		/* corrected bitflips: the data is good */
		if (ret == -EUCLEAN)
			ret = 0;
		if (!ret && retlen != PLINTH_BLOCK_SIZE)
			ret = -EIO;
		if (ret)
			pr_info("%s: read of the factory block failed (%d)\n",
				__func__, ret);
	}
	put_mtd_device(mtd);
	return ret;
}

static void plinth_load(void)
{
	const struct plinth_einfo *e = &plinth_einfo;
	char *buf;
	int ret = -ENOMEM;

	memset(&plinth_einfo, 0, sizeof(plinth_einfo));
	buf = kzalloc(PLINTH_BLOCK_SIZE, GFP_KERNEL);
	if (buf) {
		ret = plinth_read_block(buf);
		if (!ret)
			ret = plinth_parse(&plinth_einfo, buf, PLINTH_BLOCK_SIZE);
		kfree(buf);
	}

	if (ret) {
		plinth_fallback(&plinth_einfo, plinth_default_mac);
		pr_info("E-Info data is invalid, using default data. \nPlease contact engineer for support.\n");
	} else {
		/* text fields may fill their size without a NUL */
		pr_info("DevName      = %-18.*s ", (int)sizeof(e->dev_name),
			e->dev_name);
		pr_cont("DevOEMName   = %.*s\n", (int)sizeof(e->dev_oemname),
			e->dev_oemname);
		pr_info("DevSerialNum = %-18.*s ", (int)sizeof(e->serial),
			e->serial);
		pr_cont("MacAddr      = %02X:%02X:%02X:%02X:%02X:%02X\n",
			e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4],
			e->mac[5]);
		pr_info("LTEModule    = %-18.*s ", (int)sizeof(e->lte_module),
			e->lte_module);
		pr_cont("LoRaBAND     = %-18.*s\n", (int)sizeof(e->lora_band),
			e->lora_band);
	}
	plinth_build_feature(&plinth_feature, &plinth_einfo);
}

static long plinth_ioctl(struct file *file, unsigned int cmd,
			 unsigned long arg)
{
	void __user *argp = (void __user *)arg;

	if (!file)
		return -EINVAL;

	if (_IOC_DIR(cmd) != _IOC_NONE && !access_ok(argp, _IOC_SIZE(cmd))) {
		pr_err("cmd 0x%08x: arg %p can not accessed! size %d\n", cmd,
		       argp, _IOC_SIZE(cmd));
		return -EFAULT;
	}

	switch (cmd) {
	case PLINTH_IOC_READ_FEATURE:
		if (copy_to_user(argp, &plinth_feature, sizeof(plinth_feature)))
			return -EFAULT;
		return 0;
	case PLINTH_IOC_READ_EINFO:
		if (copy_to_user(argp, &plinth_einfo, sizeof(plinth_einfo)))
			return -EFAULT;
		return 0;
	default:
		pr_err("%s: cmd %d not support\n", __func__, cmd);
		return -EINVAL;
	}
}

static const struct file_operations plinth_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = plinth_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.llseek = noop_llseek,
};

/* 0600: the E-Info holds PRODUCT_KEY and DEV_SECRET */
static struct miscdevice plinth_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "plinth",
	.fops = &plinth_fops,
	.mode = 0600,
};

int emod_get_eth_num(void);

/* Ethernet ports of this device, for other modules */
int emod_get_eth_num(void)
{
	return plinth_feature.eth_num;
}
EXPORT_SYMBOL(emod_get_eth_num);

static int __init plinth_init(void)
{
	pr_err("%s\n", __func__);
	plinth_load();
	return misc_register(&plinth_misc);
}

static void __exit plinth_exit(void)
{
	pr_err("%s\n", __func__);
	misc_deregister(&plinth_misc);
}

module_init(plinth_init);
module_exit(plinth_exit);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("factory information block of the flash partition \"factory\"");
